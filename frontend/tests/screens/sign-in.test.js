// The sign-in and problem-report screens, and the bridge's answer forms as the screens meet
// them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { suite } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

const signedIn = {
	get_login_state: { ok: { LoggedIn: { user_id: 'u', user_email: 'a@b.c', expires_at: 'x' } } },
	get_home_url: { ok: 'https://app.example.test/' }
};

async function waitingView(answers = {}) {
	const view = await s.open('/login', { answers: { start_login: { ok: null }, ...signedIn, ...answers } });
	await view.page.getByRole('button', { name: 'Sign-In' }).click();
	await view.page.getByText('Waiting for browser authentication...').waitFor();
	return view;
}

describe('sign-in', () => {
	test('Sign-In starts the browser sign-in and shows the waiting view', async () => {
		const view = await waitingView();
		const { page } = view;
		assert.equal((await view.calls('start_login')).length, 1);
		await page.getByText('Complete the login in your browser to continue.').waitFor();
		await page.getByText('Paste the authorization code here:').waitFor();
		assert.equal(await page.getByPlaceholder('Paste authorization code').inputValue(), '');
		await page.getByRole('button', { name: 'Cancel' }).waitFor();
		await page.getByRole('link', { name: 'Report a problem' }).waitFor();
		await view.screenshot('sign-in-waiting');
		await view.close();
	});

	test('the paste button is enabled only for a non-blank code', async () => {
		const view = await waitingView();
		const { page } = view;
		const button = page.getByRole('button', { name: 'Complete Login' });
		const field = page.getByPlaceholder('Paste authorization code');
		assert.equal(await button.isDisabled(), true);
		await field.fill('   ');
		assert.equal(await button.isDisabled(), true);
		await button.click({ force: true });
		await field.fill('  abc123 ');
		assert.equal(await button.isDisabled(), false);
		assert.deepEqual(await view.calls('complete_login'), []);
		await view.close();
	});

	test('a pasted code is sent trimmed, shows "Completing login..." and then the dashboard', async () => {
		const view = await waitingView({ complete_login: { hold: true } });
		const { page } = view;
		await page.getByPlaceholder('Paste authorization code').fill('  kestro://callback?code=c1&state=s ');
		await page.getByRole('button', { name: 'Complete Login' }).click();
		const busy = page.getByRole('button', { name: 'Completing login...' });
		await busy.waitFor();
		assert.equal(await busy.isDisabled(), true);
		assert.deepEqual((await view.calls('complete_login')).map((c) => c.args), [
			{ callbackUrl: 'kestro://callback?code=c1&state=s' }
		]);
		await view.release('complete_login', { ok: null });
		await page.waitForURL((url) => url.pathname === '/dashboard');
		await view.close();
	});

	test('a text that is no callback keeps the waiting view and the field, with the error text', async () => {
		const text = "Missing 'state' parameter in callback URL";
		const view = await waitingView({ complete_login: { err: text } });
		const { page } = view;
		await page.getByPlaceholder('Paste authorization code').fill('kestro://callback?code=c1');
		await page.getByRole('button', { name: 'Complete Login' }).click();
		await page.getByRole('alert').filter({ hasText: text }).waitFor();
		assert.equal(await page.getByPlaceholder('Paste authorization code').inputValue(), 'kestro://callback?code=c1');
		assert.equal(await page.getByRole('button', { name: 'Complete Login' }).isDisabled(), false);
		assert.equal(await page.locator('[data-failure-note]').count(), 0);
		await view.close();
	});

	// A refusal after which the application holds no pending sign-in any more: no link can
	// complete it, so the screen stops waiting and asks for a new one at once.
	for (const text of ['State nonce mismatch — possible CSRF attack', 'Token exchange failed: invalid_grant']) {
		test(`"${text}" ends the waiting and offers Sign-In again`, async () => {
			const view = await waitingView({ complete_login: { err: text }, start_login: [{ ok: null }, { ok: null }] });
			const { page } = view;
			await page.getByPlaceholder('Paste authorization code').fill('kestro://callback?code=c1&state=old');
			await page.getByRole('button', { name: 'Complete Login' }).click();
			const idle = page.locator('[data-view="idle"]');
			await idle.getByRole('alert').filter({ hasText: text }).waitFor();
			assert.equal(
				(await idle.locator('[data-failure-note]').innerText()).trim(),
				'This sign-in can no longer be completed. Press Sign-In to start again.'
			);
			if (text.startsWith('State')) await view.screenshot('sign-in-start-again');
			await idle.getByRole('button', { name: 'Sign-In' }).click();
			await page.getByText('Waiting for browser authentication...').waitFor();
			assert.equal(await page.getByPlaceholder('Paste authorization code').inputValue(), '');
			assert.equal(await page.getByRole('alert').count(), 0);
			assert.equal((await view.calls('start_login')).length, 2);
			await view.close();
		});
	}

	test('a request that got no answer reads as a sentence, with the whole text under it', async () => {
		const text =
			'Authorization request failed: error sending request for url (https://api.kestro.io/v1.0/oauth/authorize): dns error: Could not resolve host: api.kestro.io';
		const view = await s.open('/login', { answers: { start_login: { err: text } } });
		await view.page.getByRole('button', { name: 'Sign-In' }).click();
		const alert = view.page.getByRole('alert');
		await alert.waitFor();
		assert.equal(
			(await alert.locator('[data-failure-sentence]').innerText()).trim(),
			'Kestro could not reach the service. Check the network connection and try again.'
		);
		assert.equal((await alert.locator('[data-failure-detail]').innerText()).trim(), text);
		await view.screenshot('sign-in-no-network');
		await view.close();
	});

	test('a command error from startLogin is shown, not thrown', async () => {
		const text = 'Authorization request failed: connection refused';
		const view = await s.open('/login', { answers: { start_login: { err: text } } });
		await view.page.getByRole('button', { name: 'Sign-In' }).click();
		await view.page.getByRole('alert').filter({ hasText: text }).waitFor();
		assert.equal(await view.page.locator('[data-view="idle"]').count(), 1);
		assert.ok(!view.console.some((line) => line.startsWith('Login error:')));
		await view.close();
	});

	test('a script fault inside the bridge reaches the screen as a failure', async () => {
		const view = await s.open('/login', { answers: { start_login: { fault: 'bridge exploded' } } });
		await view.page.getByRole('button', { name: 'Sign-In' }).click();
		await view.page.getByRole('alert').filter({ hasText: 'bridge exploded' }).waitFor();
		assert.equal(await view.page.locator('[data-view="idle"]').count(), 1);
		assert.ok(view.console.some((line) => line.startsWith('Login error:')), view.console.join('\n'));
		await view.close();
	});

	test('auth-complete leaves the waiting view for the dashboard and stops listening', async () => {
		const view = await waitingView();
		await view.fire('auth-complete');
		await view.page.waitForURL((url) => url.pathname === '/dashboard');
		await view.page.locator('[data-frame="app"]').waitFor();
		assert.equal(await view.listeners('auth-complete'), 0);
		assert.equal(await view.listeners('auth-error'), 0);
		await view.close();
	});

	test('auth-error shows its text in the idle view, also when it arrives late', async () => {
		const view = await waitingView();
		await view.fire('auth-error', 'Authorization denied: access_denied');
		await view.page.locator('[data-view="idle"]').getByRole('alert')
			.filter({ hasText: 'Authorization denied: access_denied' }).waitFor();
		assert.equal(await view.page.locator('[data-failure-note]').count(), 0);
		await view.fire('auth-error', 'No pending PKCE session found');
		await view.page.getByRole('alert').filter({ hasText: 'No pending PKCE session found' }).waitFor();
		await view.page.locator('[data-failure-note]').waitFor();
		await view.close();
	});

	test('Cancel returns to the idle view with nothing sent and the field cleared', async () => {
		const view = await waitingView();
		const { page } = view;
		await page.getByPlaceholder('Paste authorization code').fill('abc');
		await page.getByRole('button', { name: 'Cancel' }).click();
		await page.getByRole('button', { name: 'Sign-In' }).waitFor();
		const sent = (await view.calls()).map((c) => c.command).filter((c) => !c.startsWith('plugin:'));
		assert.deepEqual(sent, ['start_login']);
		await page.getByRole('button', { name: 'Sign-In' }).click();
		assert.equal(await page.getByPlaceholder('Paste authorization code').inputValue(), '');
		await view.close();
	});

	test('leaving the screen stops both subscriptions', async () => {
		const view = await s.open('/login');
		await view.page.getByRole('button', { name: 'Sign-In' }).waitFor();
		assert.equal(await view.listeners('auth-complete'), 1);
		assert.equal(await view.listeners('auth-error'), 1);
		await view.page.getByRole('link', { name: 'Report a problem' }).click();
		await view.page.getByRole('heading', { name: 'Error Report' }).waitFor();
		assert.equal(await view.listeners('auth-complete'), 0);
		assert.equal(await view.listeners('auth-error'), 0);
		await view.close();
	});

	test('the idle view', async () => {
		const view = await s.open('/login');
		await view.page.getByRole('heading', { name: 'Sign in to Kestro' }).waitFor();
		await view.screenshot('sign-in');
		await view.close();
	});
});

describe('problem report', () => {
	test('a sent report says so, empties the text and disables the button', async () => {
		const view = await s.open('/login/report-problem', { answers: { submit_error_report: { hold: true } } });
		const { page } = view;
		const submit = page.getByRole('button', { name: 'Submit Error Report' });
		const text = page.getByPlaceholder("Describe the issue you're experiencing...");
		assert.equal(await submit.isDisabled(), true);
		await text.fill('  Files do not appear  ');
		await submit.click();
		const busy = page.getByRole('button', { name: 'Submitting...' });
		await busy.waitFor();
		assert.equal(await busy.isDisabled(), true);
		await view.release('submit_error_report', { ok: null });
		await page.getByText('Report submitted successfully. Thank you!').waitFor();
		assert.deepEqual((await view.calls('submit_error_report')).map((c) => c.args), [
			{ description: 'Files do not appear' }
		]);
		assert.equal(await text.inputValue(), '');
		assert.equal(await page.getByRole('button', { name: 'Submit Error Report' }).isDisabled(), true);
		assert.match(await page.locator('[data-report-message]').getAttribute('class'), /text-muted-foreground/);
		await view.screenshot('report-problem');
		await view.close();
	});

	const failures = [
		['a command error', { err: 'Failed to submit: 503' }, 'Error: Failed to submit: 503'],
		['a script fault', { fault: 'bridge gone' }, 'Error: bridge gone']
	];
	for (const [name, answer, shown] of failures) {
		test(`${name} is shown in the destructive colour and the text is kept`, async () => {
			const view = await s.open('/login/report-problem', { answers: { submit_error_report: answer } });
			const { page } = view;
			await page.getByPlaceholder("Describe the issue you're experiencing...").fill('sync stuck');
			await page.getByRole('button', { name: 'Submit Error Report' }).click();
			const message = page.locator('[data-report-message]');
			await message.filter({ hasText: shown }).waitFor();
			assert.equal(await message.textContent().then((t) => t.trim()), shown);
			assert.match(await message.getAttribute('class'), /text-destructive/);
			assert.equal(await page.getByPlaceholder("Describe the issue you're experiencing...").inputValue(), 'sync stuck');
			await view.close();
		});
	}

	test('"Back to login" leads to the sign-in screen', async () => {
		const view = await s.open('/login/report-problem');
		await view.page.getByRole('link', { name: 'Back to login' }).click();
		await view.page.waitForURL((url) => url.pathname === '/login');
		await view.page.getByRole('button', { name: 'Sign-In' }).waitFor();
		await view.close();
	});
});
