// Routes, the start redirect both ways, unknown routes and the trailing slash, against the
// real asset table's fallbacks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { LOGGED_IN, suite, until } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

const signedIn = { get_login_state: { ok: LOGGED_IN }, get_home_url: { ok: 'https://app.example.test/' } };

describe('start redirect', () => {
	const cases = [
		['signed in', { ok: LOGGED_IN }, '/dashboard', 'Login state:'],
		['signed out', { ok: 'LoggedOut' }, '/login', 'Login state: LoggedOut'],
		['bridge failure', { err: 'Command get_login_state not found' }, '/login', 'get_login_state failure:']
	];
	for (const [name, answer, target, logged] of cases) {
		test(`${name} goes to ${target}`, async () => {
			const view = await s.open('/', { answers: { ...signedIn, get_login_state: answer } });
			await view.page.waitForURL((url) => url.pathname === target);
			assert.ok(view.console.some((line) => line.startsWith(logged)), view.console.join('\n'));
			await view.close();
		});
	}

	test('shows "Loading..." until the login state answers', async () => {
		const view = await s.open('/', { answers: { get_login_state: { hold: true } } });
		await view.page.getByText('Loading...').waitFor();
		await view.release('get_login_state', { ok: 'LoggedOut' });
		await view.page.waitForURL((url) => url.pathname === '/login');
		await view.close();
	});
});

describe('routes', () => {
	const screens = [
		['/login', 'sign-in', 'Sign in to Kestro'],
		['/login/report-problem', 'sign-in', 'Error Report'],
		['/dashboard', 'app', null],
		['/organizations', 'app', null],
		['/sync-activity', 'app', null],
		['/settings', 'app', null],
		['/troubleshooting', 'app', null],
		['/activity', 'app', null]
	];
	for (const [path, frame, text] of screens) {
		test(`${path} is served by the fallback and shown in the ${frame} frame`, async () => {
			const view = await s.open(path, { answers: signedIn });
			await view.page.locator(`[data-frame="${frame}"]`).waitFor();
			if (text) await view.page.getByText(text, { exact: true }).first().waitFor();
			assert.equal(new URL(view.page.url()).pathname, path);
			assert.deepEqual(view.errors, []);
			// The root frame alone waits for the end of the sign-in; nothing for a failing refresh.
			assert.equal(await view.listeners('auth-expired'), 1);
			assert.equal(await view.listeners('token-refresh-failing'), 0);
			await view.close();
		});
	}

	test('an expired sign-in leads from any signed-in screen to the sign-in screen', async () => {
		for (const path of ['/dashboard', '/troubleshooting']) {
			const view = await s.open(path, { answers: signedIn });
			await view.page.locator('[data-frame="app"]').waitFor();
			await until(async () => (await view.listeners('auth-expired')) === 1, 'listening');
			await view.fire('auth-expired');
			await view.page.waitForURL((url) => url.pathname === '/login');
			await view.page.getByText('Sign in to Kestro', { exact: true }).first().waitFor();
			// A second announcement (the application's, once the session has ended) stays there.
			await view.fire('auth-expired');
			assert.equal(new URL(view.page.url()).pathname, '/login');
			assert.deepEqual(view.errors, []);
			await view.close();
		}
	});

	test('a trailing slash is dropped and the entry marked current', async () => {
		const view = await s.open('/dashboard/', { answers: signedIn });
		await view.page.waitForURL((url) => url.pathname === '/dashboard');
		const current = view.page.locator('nav a[aria-current="page"]');
		await current.waitFor();
		assert.equal(await current.getAttribute('href'), '/dashboard');
		assert.equal(await view.page.locator('[data-header-title]').textContent(), 'Dashboard');
		await view.close();
	});

	test('the activity screen has no header title and no current entry', async () => {
		const view = await s.open('/activity', { answers: signedIn });
		await view.page.locator('[data-frame="app"]').waitFor();
		assert.equal(await view.page.locator('[data-header-title]').textContent(), '');
		assert.equal(await view.page.locator('nav a[aria-current="page"]').count(), 0);
		await view.close();
	});

	test('an unknown path shows the error view', async () => {
		const view = await s.open('/no/such/screen', { answers: signedIn });
		await view.page.getByRole('heading', { level: 1, name: '404' }).waitFor();
		assert.match(await view.page.locator('p').first().textContent(), /Not Found/);
		assert.equal(await view.page.locator('[data-frame]').count(), 0);
		await view.close();
	});

	test('navigation entries move between screens inside one frame', async () => {
		const view = await s.open('/dashboard', { answers: signedIn });
		await view.page.locator('[data-frame="app"]').waitFor();
		await view.page.locator('nav a[href="/settings"]').click();
		await view.page.waitForURL((url) => url.pathname === '/settings');
		assert.equal(await view.page.locator('[data-header-title]').textContent(), 'Settings');
		// The frame read its data once.
		assert.equal((await view.calls('get_home_url')).length, 1);
		await view.close();
	});
});
