import { describe, expect, it } from 'vitest';
import {
	countLine,
	creditBar,
	describeEvent,
	EVENT_KINDS,
	fileManagerName,
	grouped,
	logLevelWord,
	mountStatusText,
	planText,
	roleText,
	signInMustStartAgain,
	statusBadge,
	updateFailureReason,
	usageText
} from './screens';

describe('texts that name the file manager', () => {
	it('names Finder on macOS only', () => {
		expect(fileManagerName('macos')).toBe('Finder');
		expect(fileManagerName('macos', true)).toBe('Finder');
		expect(fileManagerName('linux')).toBe('the file manager');
		expect(fileManagerName('linux', true)).toBe('The file manager');
	});
});

describe('update check failures', () => {
	const cases: [string, string][] = [
		[
			'error sending request for url (https://127.0.0.1:9/latest.json): tcp connect error: Connection refused (os error 111)',
			'The update server refused the connection.'
		],
		['Could not resolve host: updates.example.test', "The update server's address could not be found."],
		['Operation timed out after 30000 milliseconds', 'The update server did not answer in time.'],
		['SSL certificate problem: unable to get local issuer certificate', 'The secure connection to the update server could not be made.'],
		['Update manifest request failed with status: 503', 'The update server answered with an error.'],
		['The update manifest is not a JSON object', "The update server's answer could not be read."],
		['Updater not available', 'Updates are not set up in this build.'],
		// A text no rule knows stays as it is.
		['something else went wrong', 'something else went wrong']
	];
	for (const [error, reason] of cases) {
		it(error, () => expect(updateFailureReason(error)).toBe(reason));
	}
});

describe('dashboard lines', () => {
	it.each([
		['processing', 1, 'processing 1 file'],
		['uploading', 3, 'uploading 3 files'],
		['uploading', 0, 'uploading 0 files']
	])('%s %d', (verb, count, line) => expect(countLine(verb, count)).toBe(line));
});

describe('mount status', () => {
	const mounted = { Mounted: { mount_path: '/home/u/Kestro', mounted_at: 'x' } };
	it.each([
		['Unmounted', true, 'Not mounted'],
		['Mounting', false, 'Mounting...'],
		[mounted, true, 'Mounted'],
		[mounted, false, 'Mounted at /home/u/Kestro'],
		[{ Error: { message: 'domain gone' } }, true, 'Error: domain gone'],
		[{ Other: {} }, true, 'Unknown']
	] as const)('%j (File Provider %s) reads %s', (state, fileProvider, text) =>
		expect(mountStatusText(state as never, fileProvider)).toBe(text)
	);
});

describe('credits', () => {
	it.each([
		[70, 'primary', 70],
		[70.1, 'warning', 70.1],
		[90, 'warning', 90],
		[90.1, 'destructive', 90.1],
		[134.2, 'destructive', 100],
		[null, 'primary', 0]
	] as const)('%s %% is %s, %s wide', (value, tone, width) =>
		expect(creditBar(value)).toEqual({ tone, width })
	);

	it('writes the percentage with one decimal and numbers with the locale grouping', () => {
		expect(usageText(134.2)).toBe('134.2% used');
		expect(usageText(5)).toBe('5.0% used');
		expect(usageText(null)).toBe('N/A');
		expect(grouped(1234567, 'en-US')).toBe('1,234,567');
		expect(grouped(1234567, 'de-DE')).toBe('1.234.567');
	});

	it('applies the "N/A" rules of role and plan', () => {
		expect(roleText('owner')).toBe('Owner');
		expect(roleText('')).toBe('N/A');
		expect(roleText(null)).toBe('N/A');
		expect(planText('')).toBe('');
		expect(planText(null)).toBe('N/A');
	});
});

describe('event descriptions', () => {
	it('has the 25 kinds and spells unknown ones out', () => {
		expect(EVENT_KINDS).toHaveLength(25);
		expect(describeEvent({ name: 'comment_added', filename: null })).toBe('comment added');
		expect(describeEvent({ name: 'file_uploaded', filename: 'a.txt' })).toBe('uploaded "a.txt"');
		expect(describeEvent({ name: 'workspace_member_removed' })).toBe('member removed from workspace');
		expect(describeEvent({ name: 'toString' })).toBe('toString');
	});

	it('badges transfer states', () => {
		expect(statusBadge('in_progress').text).toBe('in progress');
		expect(statusBadge('queued')).toEqual({ text: 'queued', tone: 'bg-muted text-muted-foreground' });
	});
});

describe('the sign-in', () => {
	it.each([
		["Missing 'code' parameter in callback URL", false],
		["Missing 'state' parameter in callback URL", false],
		['Failed to parse callback URL: relative URL without a base', false],
		['Authorization denied: access_denied', false],
		['Authorization code is empty', false],
		['State nonce mismatch — possible CSRF attack', true],
		['No pending PKCE session found', true],
		['No pending login session found. Please start the login again.', true],
		['Token exchange failed: invalid_grant', true],
		['Failed to get user details: error sending request for url (https://a.test/): dns error: x', true]
	])('after "%s" it must start again: %s', (error, again) => expect(signInMustStartAgain(error)).toBe(again));
});

describe('log levels', () => {
	it.each([
		['info', 'Normal'],
		['warn', 'Normal'],
		['debug', 'Debug'],
		['', 'Unknown']
	])('"%s" reads %s', (level, word) => expect(logLevelWord(level)).toBe(word));
});
