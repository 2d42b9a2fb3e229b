import { describe, expect, it } from 'vitest';
import { dayLabel, failureText, failureWords, groupByDay, sizeLabel, timeLabel } from './format';
import { headerTitle } from './navigation';
import { asThemePreference } from './settings';
import { isDark, THEME_TOGGLE } from './theme';

describe('labels', () => {
	it.each([
		[0, '0 B'],
		[999, '999 B'],
		[1000, '1.0 KB'],
		[1536, '1.5 KB'],
		[999_949, '999.9 KB'],
		[999_999, '1.0 MB'],
		[1048576, '1.0 MB'],
		[2_000_000, '2.0 MB'],
		[5_000_000_000, '5.0 GB'],
		[2_500_000_000_000, '2500.0 GB']
	])('size %d reads %s, in the decimal units of the file manager', (bytes, label) =>
		expect(sizeLabel(bytes)).toBe(label));

	it('puts a sentence over a request that got no answer and keeps the whole text below', () => {
		const dns =
			'Authorization request failed: error sending request for url (https://api.kestro.io/v1.0/oauth/authorize): dns error: Could not resolve host: api.kestro.io';
		expect(failureWords(dns)).toEqual({
			sentence: 'Kestro could not reach the service. Check the network connection and try again.',
			detail: dns
		});
		const timeout = 'error sending request for url (https://a.test/): operation timed out (after 10 s)';
		expect(failureWords(timeout).sentence).toBe('The service did not answer in time. Try again.');
		const tls = 'error sending request for url (https://a.test/): tls error: certificate expired';
		expect(failureWords(tls).sentence).toMatch(/secure connection/);
		// Texts of the service or of the sign-in stand alone.
		for (const text of ['State nonce mismatch — possible CSRF attack', 'Token exchange failed: invalid_grant']) {
			expect(failureWords(text)).toEqual({ sentence: null, detail: text });
		}
	});

	it('reads times in local US English and gives nothing for an unreadable text', () => {
		// The suite runs with TZ=UTC (package.json).
		expect(timeLabel('2026-03-05T09:05:00Z')).toBe('9:05 AM');
		expect(timeLabel('2026-03-05T21:40:00.123456Z')).toBe('9:40 PM');
		expect(timeLabel('not a time')).toBe('');
		expect(timeLabel(null)).toBe('');
	});

	it('names today, yesterday and other days', () => {
		const now = new Date(2026, 2, 5, 0, 10);
		expect(dayLabel('2026-03-05', now)).toBe('Today');
		expect(dayLabel('2026-03-04', now)).toBe('Yesterday');
		expect(dayLabel('2026-03-01', now)).toBe('Mar 1, 2026');
		expect(dayLabel('2026-01-01', new Date(2026, 0, 2, 12))).toBe('Yesterday');
	});

	it('renders failures as text', () => {
		expect(failureText(new Error('boom'))).toBe('boom');
		expect(failureText('plain')).toBe('plain');
		expect(failureText({ code: 1 })).toBe('{"code":1}');
	});
});

describe('day grouping', () => {
	it('groups by the stored date in first-seen order and leaves out entries without time', () => {
		const entries = [
			{ id: 1, at: '2026-03-05T23:30:00Z' },
			{ id: 2, at: '2026-03-04T10:00:00Z' },
			{ id: 3, at: '2026-03-05T01:00:00Z' },
			{ id: 4, at: null },
			{ id: 5, at: '2026-03-01T08:00:00Z' }
		];
		const groups = groupByDay(entries, (e) => e.at, new Date(2026, 2, 5, 12));
		expect(groups.map((g) => [g.dateKey, g.label, g.entries.map((e) => e.id)])).toEqual([
			['2026-03-05', 'Today', [1, 3]],
			['2026-03-04', 'Yesterday', [2]],
			['2026-03-01', 'Mar 1, 2026', [5]]
		]);
	});
});

describe('theme', () => {
	it('cycles Auto, Light, Dark', () => {
		const seen = [];
		let preference = asThemePreference(undefined);
		for (let i = 0; i < 3; i++) {
			seen.push(THEME_TOGGLE[preference].label);
			preference = THEME_TOGGLE[preference].next;
		}
		expect(seen).toEqual(['Theme: Auto', 'Theme: Light', 'Theme: Dark']);
		expect(preference).toBe('system');
	});

	it.each([
		['dark', false, true],
		['light', true, false],
		['system', true, true],
		['system', false, false]
	] as const)('%s with a dark system (%s) is dark: %s', (preference, system, dark) =>
		expect(isDark(preference, system)).toBe(dark)
	);

	it('reads unknown stored values as system', () => {
		expect(asThemePreference('purple')).toBe('system');
		expect(asThemePreference(42)).toBe('system');
	});
});

describe('header title', () => {
	it('names the navigation entry of the path and nothing for the activity screen', () => {
		expect(headerTitle('/dashboard')).toBe('Dashboard');
		expect(headerTitle('/sync-activity/')).toBe('Sync Activity');
		expect(headerTitle('/activity')).toBe('');
	});
});
