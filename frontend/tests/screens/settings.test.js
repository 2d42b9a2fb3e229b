// The settings and troubleshooting screens.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, until, wireForm } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

const MOUNTED = wireForm('MountState', 2);
const MOUNT_PATH = MOUNTED.Mounted.mount_path;
const LOGS = '/home/u/Library/Logs/kestro.desktop';
const frame = {
	get_login_state: { ok: 'LoggedOut' },
	get_home_url: { ok: 'https://app.example.test/' }
};
const settings = {
	...frame,
	get_log_level: { ok: 'info' },
	get_log_directory: { ok: LOGS },
	get_mount_state: { ok: 'Unmounted' },
	get_mount_path_preference: { ok: null },
	set_log_level: { ok: null },
	reveal_path: { ok: null },
	mount_filesystem: { ok: null },
	unmount_filesystem: { ok: null }
};
const openSettings = (answers = {}, options = {}) =>
	s.open('/settings', { ...options, answers: { ...settings, ...answers } });
const mountCard = (page) => page.locator('[data-card="mount"]');
const buttons = async (locator) => (await locator.getByRole('button').allInnerTexts()).map((t) => t.trim());

describe('settings', () => {
	test('"Loading settings..." until the answers are in, then the cards', async () => {
		const view = await openSettings({ get_mount_state: { hold: true } });
		const { page } = view;
		await page.getByRole('status').filter({ hasText: 'Loading settings...' }).waitFor();
		assert.equal(await page.locator('[data-card]').count(), 0);
		await view.release('get_mount_state', { ok: 'Unmounted' });
		await mountCard(page).waitFor();
		assert.equal(await page.getByText('Loading settings...').count(), 0);
		await view.close();
	});

	test('the keyboard focus shows as an outline on every control Tab reaches', async () => {
		const view = await openSettings({}, { autostart: true });
		const { page } = view;
		await mountCard(page).waitFor();
		const seen = new Set();
		for (let i = 0; i < 12; i++) {
			await page.keyboard.press('Tab');
			const focus = await page.evaluate(() => {
				const e = document.activeElement;
				const style = getComputedStyle(e);
				return {
					name: `${e.tagName} ${(e.getAttribute('aria-label') || e.textContent || '').trim().slice(0, 30)}`,
					outline: style.outlineStyle,
					width: Number.parseFloat(style.outlineWidth)
				};
			});
			if (focus.name.startsWith('BODY')) continue;
			seen.add(focus.name);
			assert.equal(focus.outline, 'solid', focus.name);
			assert.ok(focus.width >= 2, focus.name);
			if (focus.name.includes('Launch at login')) await view.screenshot('settings-keyboard-focus');
		}
		assert.ok([...seen].some((name) => name.includes('Launch at login')), [...seen].join('\n'));
		assert.ok([...seen].some((name) => name.startsWith('A ')), 'a sidebar link: ' + [...seen].join('\n'));
		await view.close();
	});

	test('launch at login follows the plugin', async () => {
		const view = await openSettings({}, { autostart: false });
		const toggle = view.page.getByRole('switch', { name: 'Launch at login' });
		await toggle.waitFor();
		assert.equal(await toggle.getAttribute('aria-checked'), 'false');
		await toggle.click();
		await until(async () => (await toggle.getAttribute('aria-checked')) === 'true', 'on');
		await toggle.click();
		await until(async () => (await toggle.getAttribute('aria-checked')) === 'false', 'off');
		const plugin = (await view.calls()).filter((c) => c.command.startsWith('plugin:autostart')).map((c) => c.command.split('|')[1]);
		assert.deepEqual(plugin, ['is_enabled', 'enable', 'is_enabled', 'disable', 'is_enabled']);
		await view.close();
	});

	const mountStates = [
		['not mounted', 'Unmounted', null, 'Status: Not mounted', ['Mount']],
		['mounted with its folder', MOUNTED, MOUNT_PATH, 'Status: ✓ Mounted', ['Open Mount Directory', 'Unmount']],
		['mounted, no folder known', MOUNTED, null, 'Status: ✓ Mounted', ['Select Mount Folder']],
		['mounting', 'Mounting', null, 'Status: Mounting...', ['Mount']],
		['failed', wireForm('MountState', 3), null, 'Status: ✗ Error: Mount failed', ['Mount']]
	];
	for (const [name, state, preference, status, shown] of mountStates) {
		test(`the mount card, ${name}`, async () => {
			const view = await openSettings({ get_mount_state: { ok: state }, get_mount_path_preference: { ok: preference } });
			const card = mountCard(view.page);
			await card.waitFor();
			assert.equal((await card.locator('[data-mount-status]').innerText()).trim(), status);
			assert.deepEqual(await buttons(card), shown);
			if (name === 'mounted with its folder') await view.screenshot('settings');
			await view.close();
		});
	}

	test('a folder unmounted outside the window shows as such once the window comes back', async () => {
		// The frame and the screen read "Mounted" at start; the folder is then ejected.
		const view = await openSettings({
			get_mount_state: [{ ok: MOUNTED }, { ok: MOUNTED }, { ok: 'Unmounted' }]
		});
		const status = mountCard(view.page).locator('[data-mount-status]');
		await status.waitFor();
		await until(async () => (await status.innerText()).trim() === 'Status: ✓ Mounted', 'mounted');
		await view.page.evaluate(() => window.dispatchEvent(new Event('focus')));
		await until(async () => (await status.innerText()).trim() === 'Status: Not mounted', 'unmounted');
		assert.deepEqual(await buttons(mountCard(view.page)), ['Mount']);
		await view.close();
	});

	test('"Select Mount Folder" shows the File Provider refusal', async () => {
		const text = 'Mount path is managed by macOS File Provider and cannot be changed';
		const view = await openSettings({
			get_mount_state: { ok: MOUNTED },
			select_mount_path: { err: text }
		});
		await mountCard(view.page).getByRole('button', { name: 'Select Mount Folder' }).click();
		await mountCard(view.page).locator('[data-mount-error]').filter({ hasText: text }).waitFor();
		await view.close();
	});

	test('a failed mount still reads the mount state again; unmount and reveal', async () => {
		const view = await openSettings({
			// The frame and the screen each read the state once at start.
			get_mount_state: [{ ok: 'Unmounted' }, { ok: 'Unmounted' }, { ok: { Error: { message: 'extension missing' } } }, { ok: MOUNTED }, { ok: 'Unmounted' }],
			get_mount_path_preference: { ok: MOUNT_PATH },
			mount_filesystem: [{ err: 'The File Provider extension is not in the application bundle' }, { hold: true }]
		});
		const card = mountCard(view.page);
		await card.getByRole('button', { name: 'Mount' }).click();
		await card.locator('[data-mount-error]').filter({ hasText: 'not in the application bundle' }).waitFor();
		await card.getByText('✗ Error: extension missing').waitFor();
		await card.getByRole('button', { name: 'Mount' }).click();
		await card.getByRole('button', { name: 'Mounting...' }).waitFor();
		assert.equal(await card.getByRole('button', { name: 'Mounting...' }).isDisabled(), true);
		assert.equal(await card.locator('[data-mount-error]').count(), 0, 'the error is cleared first');
		await view.release('mount_filesystem', { ok: null });
		await card.getByRole('button', { name: 'Open Mount Directory' }).click();
		await until(async () => (await view.calls('reveal_path')).length === 1, 'revealed');
		assert.deepEqual((await view.calls('reveal_path'))[0].args, { path: MOUNT_PATH });
		await card.getByRole('button', { name: 'Unmount' }).click();
		await card.getByText('Status: Not mounted').waitFor();
		assert.equal((await view.calls('unmount_filesystem')).length, 1);
		await view.close();
	});

	test('a stored "warn" reads Normal with no option selected', async () => {
		const view = await openSettings({ get_log_level: { ok: 'warn' } });
		const card = view.page.locator('[data-card="log-level"]');
		await card.locator('[data-current-level]').filter({ hasText: 'Current level: Normal' }).waitFor();
		for (const level of ['info', 'debug']) {
			const option = card.locator(`[data-level="${level}"]`);
			assert.equal(await option.isDisabled(), false, level);
			assert.doesNotMatch(await option.innerText(), /✓/);
		}
		await view.close();
	});

	test('choosing a level saves it; a failure shows the alert', async () => {
		const view = await openSettings({ set_log_level: [{ hold: true }, { err: 'Failed to save store: disk full' }] });
		const { page } = view;
		const card = page.locator('[data-card="log-level"]');
		await card.locator('[data-level="info"]').filter({ hasText: '✓' }).waitFor();
		assert.equal(await card.locator('[data-level="info"]').isDisabled(), true);
		await card.locator('[data-level="debug"]').click();
		await until(async () => await card.locator('[data-level="debug"]').isDisabled(), 'saving');
		await view.release('set_log_level', { ok: null });
		await card.getByText('Current level: Debug').waitFor();
		await card.getByText('Captures detailed logs for troubleshooting. Use this when you need to diagnose issues or report bugs.').waitFor();
		assert.deepEqual((await view.calls('set_log_level')).map((c) => c.args), [{ level: 'debug' }]);
		await card.locator('[data-level="info"]').click();
		await page.getByRole('alert').filter({ hasText: 'Failed to update log level' }).waitFor();
		assert.match(await card.innerText(), /Current level: Debug/);
		await view.close();
	});

	test('the log folder opens; a failed open shows the alert', async () => {
		const view = await openSettings({ reveal_path: [{ ok: null }, { err: `Path does not exist: ${LOGS}` }] });
		const { page } = view;
		const card = page.locator('[data-card="log-files"]');
		assert.equal(await card.locator('[data-log-folder]').innerText(), LOGS);
		await card.getByRole('button', { name: 'Open Log Directory' }).click();
		await until(async () => (await view.calls('reveal_path')).length === 1, 'revealed');
		assert.equal(await page.getByRole('alert').count(), 0);
		await card.getByRole('button', { name: 'Open Log Directory' }).click();
		await page.getByRole('alert').filter({ hasText: 'Failed to open log directory' }).waitFor();
		await view.close();
	});

	test('a failed start shows both alerts and no folder', async () => {
		const view = await openSettings({ get_log_level: { err: 'Failed to open store: permission denied' } });
		const { page } = view;
		await page.locator('[data-card="log-files"]').waitFor();
		assert.deepEqual((await page.getByRole('alert').allInnerTexts()).map((t) => t.trim()), ['Failed to load settings', 'Failed to load settings']);
		assert.equal(await page.locator('[data-log-folder]').innerText(), '');
		assert.ok(view.console.some((line) => line.startsWith('Failed to load settings:')));
		await view.close();
	});
});

const LOGGED_IN = wireForm('GetLoginStateCommandResult', 1);
const trouble = {
	...frame,
	get_login_state: { ok: LOGGED_IN },
	get_mount_state: { ok: MOUNTED },
	get_log_level: { ok: 'debug' },
	get_log_directory: { ok: LOGS },
	trigger_sync: { ok: 'Sync started' },
	reset_file_provider_domain: { ok: null },
	reveal_path: { ok: null }
};
const openTrouble = (answers = {}, options = {}) =>
	s.open('/troubleshooting', { ...options, answers: { ...trouble, ...answers } });
const cardText = async (page, name) => (await page.locator(`[data-card="${name}"]`).innerText()).replace(/\s+/g, ' ').trim();

describe('troubleshooting', () => {
	test('the cards', async () => {
		const view = await openTrouble({}, { locale: 'de-DE' });
		const { page } = view;
		await page.locator('[data-card="report"]').waitFor();
		// 10:00 UTC is 06:00 in New York, written in the user's locale.
		assert.equal(await cardText(page, 'login'), 'Login State Status Logged in Email user@example.com Session expires 12.3.2026, 06:00:00');
		assert.equal(await cardText(page, 'mount'), `Mount State Status Mounted at ${MOUNT_PATH}`);
		// The level reads in the words of the settings screen.
		assert.equal(await cardText(page, 'logging'), `Logging Log level Debug Log directory ${LOGS} Open Log Directory`);
		assert.match(await cardText(page, 'file-provider'), /If files in the file manager show "Stale NFS file handle" or fail to load, reset the File Provider domain to clear cached state\./);
		await page.locator('[data-card="logging"]').getByRole('button', { name: 'Open Log Directory' }).click();
		await until(async () => (await view.calls('reveal_path')).length === 1, 'revealed');
		await view.screenshot('troubleshooting');
		await view.close();
	});

	test('signed out: no e-mail, no expiry, no sync; an empty level reads Unknown', async () => {
		const view = await openTrouble({ get_login_state: { ok: 'LoggedOut' }, get_log_level: { ok: '' }, get_log_directory: { err: 'no HOME' } });
		const { page } = view;
		await page.locator('[data-card="report"]').waitFor();
		assert.equal(await cardText(page, 'login'), 'Login State Status Logged out');
		assert.equal(await cardText(page, 'logging'), 'Logging Log level Unknown Log directory Unknown');
		assert.equal(await page.getByRole('button', { name: 'Synchronize' }).isDisabled(), true);
		await view.close();
	});

	test('a manual sync waits for "sync-complete", also after a refusal', async () => {
		const view = await openTrouble({ trigger_sync: [{ ok: 'Sync started' }, { err: 'Sync already in progress' }, { fault: 'bridge gone' }] });
		const { page } = view;
		const card = page.locator('[data-card="sync"]');
		for (let round = 0; round < 2; round++) {
			await card.getByRole('button', { name: 'Synchronize' }).click();
			const busy = card.getByRole('button', { name: 'Synchronizing...' });
			await busy.waitFor();
			assert.equal(await busy.isDisabled(), true);
			await until(async () => (await view.calls('trigger_sync')).length === round + 1, 'asked');
			await view.fire('sync-complete');
			await card.locator('[data-sync-message]').filter({ hasText: 'Sync completed successfully.' }).waitFor();
		}
		await card.getByRole('button', { name: 'Synchronize' }).click();
		const message = card.locator('[data-sync-message]');
		await message.filter({ hasText: 'Error: bridge gone' }).waitFor();
		assert.match(await message.getAttribute('class'), /text-destructive/);
		// A "sync-complete" without a manual sync changes nothing.
		await view.fire('sync-complete');
		assert.equal(await message.innerText(), 'Error: bridge gone');
		await view.close();
	});

	test('a press refused while a cycle ends starts the sync once the mark is let go', async () => {
		const view = await openTrouble({ trigger_sync: [{ ok: 'Sync started' }, { err: 'Sync already in progress' }, { ok: 'Sync started' }] });
		const card = view.page.locator('[data-card="sync"]');
		const asked = async (count) => until(async () => (await view.calls('trigger_sync')).length === count, `asked ${count}`);
		// A started sync is not asked for again when the status changes.
		await card.getByRole('button', { name: 'Synchronize' }).click();
		await asked(1);
		await view.fire('sync-status-changed');
		await view.fire('sync-complete');
		await card.locator('[data-sync-message]').filter({ hasText: 'Sync completed successfully.' }).waitFor();
		assert.equal((await view.calls('trigger_sync')).length, 1);
		// Refused: the mark's release asks again, and that cycle's end ends the wait.
		await card.getByRole('button', { name: 'Synchronize' }).click();
		await asked(2);
		await card.getByRole('button', { name: 'Synchronizing...' }).waitFor();
		await view.fire('sync-status-changed');
		await asked(3);
		await view.fire('sync-status-changed');
		await view.fire('sync-complete', 'Failed to fetch orgs: refused');
		await card.locator('[data-sync-message]').filter({ hasText: 'Error: Failed to fetch orgs: refused' }).waitFor();
		assert.equal((await view.calls('trigger_sync')).length, 3);
		await view.close();
	});

	test('a cycle that failed is reported as its failure, not as success', async () => {
		const view = await openTrouble();
		const card = view.page.locator('[data-card="sync"]');
		await card.getByRole('button', { name: 'Synchronize' }).click();
		await card.getByRole('button', { name: 'Synchronizing...' }).waitFor();
		await until(async () => (await view.calls('trigger_sync')).length === 1, 'asked');
		await view.fire('sync-complete', 'Failed to fetch orgs: 401 Unauthorized');
		const message = card.locator('[data-sync-message]');
		await message.filter({ hasText: 'Error: Failed to fetch orgs: 401 Unauthorized' }).waitFor();
		assert.match(await message.getAttribute('class'), /text-destructive/);
		await view.close();
	});

	test('the File Provider reset', async () => {
		const view = await openTrouble({ reset_file_provider_domain: [{ hold: true }, { err: 'Failed to remove domain: busy' }] });
		const card = view.page.locator('[data-card="file-provider"]');
		await card.getByRole('button', { name: 'Reset File Provider Domain' }).click();
		await card.getByRole('button', { name: 'Resetting...' }).waitFor();
		await view.release('reset_file_provider_domain', { ok: null });
		await card.getByText('Domain reset successfully. The file manager should refresh shortly.').waitFor();
		await card.getByRole('button', { name: 'Reset File Provider Domain' }).click();
		await card.getByText('Error: Failed to remove domain: busy').waitFor();
		await view.close();
	});

	test('on macOS the texts name Finder', async () => {
		const view = await openTrouble({}, { platform: 'macos' });
		const card = view.page.locator('[data-card="file-provider"]');
		await card.getByText('If files in Finder show "Stale NFS file handle" or fail to load, reset the File Provider domain to clear cached state.').waitFor();
		await card.getByRole('button', { name: 'Reset File Provider Domain' }).click();
		await card.getByText('Domain reset successfully. Finder should refresh shortly.').waitFor();
		await view.close();
	});

	test('scrolling past the end moves only the screen, never the frame', async () => {
		const view = await openTrouble({}, { viewport: { width: 800, height: 600 } });
		const { page } = view;
		await page.locator('[data-card="report"]').waitFor();
		const main = page.locator('main');
		const box = await main.boundingBox();
		await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
		// To the screen's end and well past it.
		for (let i = 0; i < 8; i++) await page.mouse.wheel(0, 600);
		await until(
			() => main.evaluate((m) => m.scrollTop > 0 && m.scrollTop + m.clientHeight >= m.scrollHeight - 1),
			'the screen scrolled to its end'
		);
		const frame = await page.evaluate(() => ({
			documentScroll: document.scrollingElement.scrollTop,
			documentHeight: document.scrollingElement.scrollHeight,
			viewport: window.innerHeight,
			header: document.querySelector('header').getBoundingClientRect().top,
			sidebar: document.querySelector('aside').getBoundingClientRect().top
		}));
		assert.deepEqual(frame, { documentScroll: 0, documentHeight: 600, viewport: 600, header: 0, sidebar: 0 });
		await view.screenshot('troubleshooting_scrolled_to_end');
		// The sidebar still takes clicks where it is drawn.
		await page.locator('nav a[href="/settings"]').click();
		await page.locator('[data-screen="settings"]').waitFor();
		await view.close();
	});

	test('the error report works as on the sign-in side', async () => {
		const view = await openTrouble({ submit_error_report: { ok: null } });
		const card = view.page.locator('[data-card="report"]');
		// The text area is named for assistive technology, not only by its placeholder.
		await card.getByRole('textbox', { name: 'Describe the issue' }).fill('stuck');
		await card.getByRole('button', { name: 'Submit Error Report' }).click();
		await card.getByText('Report submitted successfully. Thank you!').waitFor();
		await view.close();
	});

	test('without a File Provider platform the reset card is absent', async () => {
		const view = await openTrouble({}, { platform: 'windows' });
		await view.page.locator('[data-card="report"]').waitFor();
		assert.equal(await view.page.locator('[data-card="file-provider"]').count(), 0);
		await view.close();
	});
});
