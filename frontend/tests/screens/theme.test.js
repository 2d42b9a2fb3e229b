// The colour theme: the three-state toggle, the stored preference and the system's colour
// scheme; and the frames around the screens.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { LOGGED_IN, suite, until } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));
// The relative lightness (0 to 1) and opacity of an element's colour property, as drawn.
const lightness = (locator, property) =>
	locator.evaluate((element, name) => {
		const canvas = document.createElement('canvas');
		canvas.width = canvas.height = 1;
		const context = canvas.getContext('2d');
		context.fillStyle = getComputedStyle(element)[name];
		context.fillRect(0, 0, 1, 1);
		const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
		return { y: (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255, a: a / 255 };
	}, property);
const appAnswers = {
	get_login_state: { ok: LOGGED_IN },
	get_home_url: { ok: 'https://app.example.test/' },
	get_mount_state: { ok: 'Unmounted' }
};

describe('theme', () => {
	test('the toggle cycles Auto, Light, Dark and stores each step', async () => {
		const view = await s.open('/login', { colorScheme: 'dark' });
		const { page } = view;
		const toggle = page.locator('[data-theme-toggle]');
		await until(async () => (await toggle.getAttribute('aria-label')) === 'Theme: Auto', 'Auto');
		await until(() => isDark(page), 'dark from the system');
		const steps = [
			['Theme: Light', 'light', false],
			['Theme: Dark', 'dark', true],
			['Theme: Auto', 'system', true]
		];
		for (const [label, stored, dark] of steps) {
			await toggle.click();
			await until(async () => (await toggle.getAttribute('aria-label')) === label, label);
			assert.equal(await isDark(page), dark, label);
			await until(async () => (await view.store()).theme === stored, `stored ${stored}`);
		}
		const writes = (await view.calls()).filter((c) => /store\|(set|save)/.test(c.command));
		assert.deepEqual(
			writes.map((c) => [c.command, c.args.key ?? null, c.args.value ?? null]),
			steps.flatMap(([, stored]) => [
				['plugin:store|set', 'theme', stored],
				['plugin:store|save', null, null]
			])
		);
		assert.ok(writes.every((c) => c.args.path === 'settings.json'));
		await view.close();
	});

	test('a stored preference is applied at start and shown by the toggle', async () => {
		for (const [stored, scheme, dark, label] of [
			['dark', 'light', true, 'Theme: Dark'],
			['light', 'dark', false, 'Theme: Light']
		]) {
			const view = await s.open('/login', {
				colorScheme: scheme,
				store: { theme: stored, log_level: 'debug' }
			});
			const toggle = view.page.locator('[data-theme-toggle]');
			await until(async () => (await toggle.getAttribute('aria-label')) === label, label);
			await until(async () => (await isDark(view.page)) === dark, `dark ${dark}`);
			await view.close();
		}
	});

	test('with "system" the document follows the colour scheme without a restart', async () => {
		const view = await s.open('/login', { colorScheme: 'light', store: { theme: 'system' } });
		const { page } = view;
		await page.getByRole('button', { name: 'Sign-In' }).waitFor();
		assert.equal(await isDark(page), false);
		await page.emulateMedia({ colorScheme: 'dark' });
		await until(() => isDark(page), 'dark after the switch');
		await view.screenshot('sign-in-dark');
		await page.emulateMedia({ colorScheme: 'light' });
		await until(async () => !(await isDark(page)), 'light after the switch back');
		await view.close();
	});

	test('a failing store reads as "system"', async () => {
		const view = await s.open('/login', {
			colorScheme: 'dark',
			answers: { 'plugin:store|get': { err: 'Command plugin:store|get not allowed by ACL' } }
		});
		await until(() => isDark(view.page), 'dark from the system');
		assert.equal(await view.page.locator('[data-theme-toggle]').getAttribute('aria-label'), 'Theme: Auto');
		await view.close();
	});

	test('writing the theme keeps the application keys of the store', async () => {
		const view = await s.open('/login', { store: { log_level: 'warn', autostart_initialized: true } });
		await view.page.locator('[data-theme-toggle]').click();
		await until(async () => (await view.store()).theme === 'light', 'stored');
		assert.deepEqual(await view.store(), { log_level: 'warn', autostart_initialized: true, theme: 'light' });
		await view.close();
	});
});

describe('frames', () => {
	test('the sign-in frame opens the configured web application, else the built-in one', async () => {
		for (const [answer, expected] of [
			[{ ok: 'http://127.0.0.1:4321/app/' }, /^http:\/\/127\.0\.0\.1:4321\/app\/$/],
			[{ err: 'no home address' }, /^https?:\/\/[^/]+.*[^/]$/]
		]) {
			const view = await s.open('/login', { answers: { get_home_url: answer } });
			await view.page.locator('[data-open-kestro]').click();
			await until(async () => (await view.calls('plugin:opener|open_url')).length === 1, 'opened');
			const [call] = await view.calls('plugin:opener|open_url');
			assert.match(call.args.url, expected);
			assert.equal((await view.calls('get_home_url')).length, 1);
			await view.close();
		}
	});

	test('the application frame: e-mail, website, folder and a sidebar that stays as stored', async () => {
		const view = await s.open('/dashboard', {
			answers: {
				...appAnswers,
				get_mount_state: { ok: { Mounted: { mount_path: '/home/ada/Kestro', mounted_at: 'x' } } },
				reveal_path: { ok: null }
			},
			store: { 'sidebar-open': true }
		});
		const { page } = view;
		await page.locator('aside[data-collapsed="false"]').waitFor();
		await page.locator('[data-email]').filter({ hasText: 'ada@example.com' }).waitFor();
		await page.locator('[data-link="website"]').click();
		await until(async () => (await view.calls('plugin:opener|open_url')).length === 1, 'opened');
		assert.equal((await view.calls('plugin:opener|open_url'))[0].args.url, 'https://app.example.test/');
		await page.locator('[data-link="folder"]').click();
		await until(async () => (await view.calls('reveal_path')).length === 1, 'revealed');
		assert.deepEqual((await view.calls('reveal_path'))[0].args, { path: '/home/ada/Kestro' });
		await view.screenshot('app-frame');

		await page.locator('[data-sidebar-toggle]').click();
		await page.locator('aside[data-collapsed="true"]').waitFor();
		await until(async () => (await view.store())['sidebar-open'] === false, 'stored closed');
		assert.equal(await page.locator('[data-email]').count(), 0);
		await page.keyboard.press('Control+b');
		await page.locator('aside[data-collapsed="false"]').waitFor();
		await until(async () => (await view.store())['sidebar-open'] === true, 'stored open');
		await view.close();
	});

	test('the light sidebar: a visible current entry, no native tooltip, named rail buttons', async () => {
		const view = await s.open('/dashboard', { answers: appAnswers, colorScheme: 'light', store: { 'sidebar-open': true } });
		const { page } = view;
		await page.locator('aside[data-collapsed="false"]').waitFor();
		assert.equal(await isDark(page), false);
		// The current entry stands out from the sidebar: a clearly darker fill.
		const sidebar = await lightness(page.locator('aside'), 'backgroundColor');
		const current = await lightness(page.locator('nav a[aria-current="page"]'), 'backgroundColor');
		assert.ok(sidebar.y - current.y > 0.04, `current ${current.y} against sidebar ${sidebar.y}`);
		// Expanded, the theme entry has its text and no native tooltip.
		assert.equal(await page.locator('[data-theme-toggle]').getAttribute('title'), null);
		// Collapsed, every rail button keeps a name.
		await page.locator('[data-sidebar-toggle]').click();
		await page.locator('aside[data-collapsed="true"]').waitFor();
		await page.getByRole('button', { name: 'Kestro Folder' }).waitFor();
		await view.close();
	});

	test('form fields have an edge that shows in both themes', async () => {
		for (const scheme of ['light', 'dark']) {
			const view = await s.open('/login/report-problem', { colorScheme: scheme, store: { theme: 'system' } });
			const field = view.page.locator('textarea');
			await field.waitFor();
			await until(async () => (await isDark(view.page)) === (scheme === 'dark'), scheme);
			const border = await lightness(field, 'borderTopColor');
			const background = await lightness(view.page.locator('body'), 'backgroundColor');
			// The edge's difference in lightness from the page, weighted by its opacity.
			const contrast = Math.abs(border.y - background.y) * border.a;
			assert.ok(contrast > 0.1, `${scheme}: border contrast ${contrast}`);
			await view.close();
		}
	});

	test('without a mount "Kestro Folder" is inert and the rail shows tooltips', async () => {
		const view = await s.open('/dashboard', { answers: appAnswers });
		const { page } = view;
		await page.locator('aside[data-collapsed="true"]').waitFor();
		const folder = page.locator('[data-link="folder"]');
		await until(async () => (await view.calls('get_mount_state')).length === 1, 'mount state read');
		assert.equal(await folder.getAttribute('aria-disabled'), 'true');
		await folder.click({ force: true });
		assert.deepEqual(await view.calls('reveal_path'), []);
		await page.locator('nav a[href="/organizations"]').hover();
		await page.locator('[data-tooltip-content]').filter({ hasText: 'Organizations' }).waitFor();
		await view.close();
	});

	test('Logout goes to the sign-in screen; a refused logout stays', async () => {
		for (const [answer, path, logged] of [
			[{ ok: null }, '/login', 'Logged out successfully'],
			[{ err: 'Not logged in' }, '/dashboard', 'Logout failure:']
		]) {
			const view = await s.open('/dashboard', { answers: { ...appAnswers, logout: answer } });
			await view.page.getByRole('button', { name: 'Logout' }).click();
			await until(() => view.console.some((line) => line.startsWith(logged)), logged);
			await view.page.waitForURL((url) => url.pathname === path);
			await view.close();
		}
	});

	test('a narrow window shows the sidebar as a sheet', async () => {
		const view = await s.open('/dashboard', { answers: appAnswers, viewport: { width: 600, height: 700 } });
		const { page } = view;
		await page.locator('[data-frame="app"]').waitFor();
		assert.equal(await page.locator('aside').count(), 0);
		await page.locator('[data-sidebar-toggle]').click();
		await page.locator('aside[data-sheet]').waitFor();
		assert.equal(await page.locator('aside[data-sheet]').evaluate((e) => e.getBoundingClientRect().width), 288);
		await view.close();
	});
});
