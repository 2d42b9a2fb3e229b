// The dashboard: sync status and its actions, the two banners, the account and the updates.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { record, suite, until, wireForm } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

const frame = {
	get_home_url: { ok: 'https://app.example.test/' },
	get_mount_state: { ok: 'Unmounted' }
};
const base = {
	...frame,
	get_login_state: { ok: wireForm('GetLoginStateCommandResult', 1) },
	get_sync_status: { ok: 'Connected' },
	get_over_limit_orgs: { ok: [] },
	get_organizations: { ok: [] },
	get_current_version: { ok: '0.3.3' },
	get_update_check_state: { ok: null },
	pause_sync: { ok: null },
	resume_sync: { ok: null },
	cancel_all_uploads: { ok: null }
};

const open = (answers = {}) => s.open('/dashboard', { answers: { ...base, ...answers } });
const statusCard = (page) => page.locator('[data-card="status"]');
const syncing = (processing, uploading) => {
	const state = wireForm('SyncStatusState', 1);
	state.Syncing.processing_count = processing;
	state.Syncing.uploading_count = uploading;
	return state;
};

describe('sync status', () => {
	const cases = [
		['Offline', 'Offline', ['Waiting for connection...'], []],
		['Paused', 'Paused', ['Paused'], ['Continue']],
		['Connected', 'Connected', ['Connected'], ['Pause']],
		['Syncing with counts', syncing(1, 3), ['Syncing...', 'processing 1 file', 'uploading 3 files'], ['Cancel uploads', 'Pause']],
		['Syncing without counts', syncing(0, 0), ['Syncing...'], ['Pause']],
		['Syncing with uploads only', syncing(0, 2), ['Syncing...', 'uploading 2 files'], ['Cancel uploads', 'Pause']]
	];
	for (const [name, state, lines, buttons] of cases) {
		test(name, async () => {
			const view = await open({ get_sync_status: { ok: state } });
			const card = statusCard(view.page);
			await card.waitFor();
			const text = await card.innerText();
			for (const line of lines) assert.ok(text.includes(line), `${line} in ${text}`);
			if (typeof state === 'object' && state.Syncing.processing_count === 0) {
				assert.ok(!text.includes('processing'), text);
			}
			const shown = await card.getByRole('button').allInnerTexts();
			assert.deepEqual(shown.map((t) => t.trim()), buttons);
			if (name === 'Syncing with counts') await view.screenshot('dashboard-syncing');
			await view.close();
		});
	}

	test('no status is known: no card', async () => {
		const view = await open({ get_sync_status: { err: 'Not logged in' } });
		await view.page.locator('[data-card="account"]').waitFor();
		await until(async () => (await view.calls('get_sync_status')).length === 1, 'asked');
		assert.equal(await statusCard(view.page).count(), 0);
		await view.close();
	});

	test('the buttons share one busy flag; cancelling reloads the status at once', async () => {
		const view = await open({
			get_sync_status: { ok: syncing(2, 1) },
			pause_sync: { hold: true },
			cancel_all_uploads: { hold: true }
		});
		const card = statusCard(view.page);
		const pause = card.getByRole('button', { name: 'Pause' });
		const cancel = card.getByRole('button', { name: 'Cancel uploads' });
		await pause.click();
		await until(async () => (await pause.isDisabled()) && (await cancel.isDisabled()), 'both busy');
		await view.release('pause_sync', { ok: null });
		await until(async () => !(await cancel.isDisabled()), 'free again');
		// The status comes with the event, not with the pause.
		assert.equal((await view.calls('get_sync_status')).length, 1);

		await cancel.click();
		await until(async () => await pause.isDisabled(), 'busy');
		await view.release('cancel_all_uploads', { ok: null });
		await until(async () => (await view.calls('get_sync_status')).length === 2, 'reloaded');
		await until(async () => !(await pause.isDisabled()), 'free');
		await view.close();
	});

	test('"sync-status-changed" reloads the status; Continue resumes', async () => {
		const view = await open({ get_sync_status: [{ ok: 'Connected' }, { ok: 'Paused' }] });
		const card = statusCard(view.page);
		await card.getByText('Connected').waitFor();
		await view.fire('sync-status-changed');
		await card.getByRole('button', { name: 'Continue' }).click();
		await until(async () => (await view.calls('resume_sync')).length === 1, 'resumed');
		await view.close();
	});

	test('an error answer keeps the previous status', async () => {
		const view = await open({ get_sync_status: [{ ok: 'Paused' }, { err: 'database closed' }] });
		await statusCard(view.page).getByText('Paused').waitFor();
		await view.fire('sync-status-changed');
		await until(async () => (await view.calls('get_sync_status')).length === 2, 'reloaded');
		assert.match(await statusCard(view.page).innerText(), /Paused/);
		await view.close();
	});
});

describe('banners', () => {
	test('neither banner without over-limit or billing problems', async () => {
		const view = await open();
		await view.page.locator('[data-card="account"]').waitFor();
		await until(async () => (await view.calls('get_organizations')).length === 1, 'loaded');
		assert.equal(await view.page.locator('[data-banner]').count(), 0);
		await view.close();
	});

	test('over-limit and billing organisations are named; "credit-usage-changed" reloads both', async () => {
		const over = [
			record('OverLimitOrg', { org_name: 'Acme' }),
			record('OverLimitOrg', { org_id: 'o2', org_name: 'Globex' })
		];
		const orgs = [
			record('OrgInfo', { name: 'Acme' }),
			record('OrgInfo', { org_id: 'o2', name: 'Initech', billing_error: null }),
			record('OrgInfo', { org_id: 'o3', name: 'Umbrella', billing_error: wireForm('BillingError') })
		];
		const view = await open({
			get_over_limit_orgs: [{ ok: [] }, { ok: over }],
			get_organizations: [{ ok: [] }, { ok: orgs }]
		});
		const { page } = view;
		await page.locator('[data-card="account"]').waitFor();
		await until(async () => (await view.calls('get_organizations')).length === 1, 'first load');
		await view.fire('credit-usage-changed');
		const credit = page.locator('[data-banner="credit-limit"]');
		await credit.waitFor();
		assert.equal(
			(await credit.innerText()).replace(/\s+/g, ' ').trim(),
			'Credit limit exceeded Acme, Globex — uploads and file changes are disabled until credits renew.'
		);
		const billing = page.locator('[data-banner="billing"]');
		assert.equal(
			(await billing.innerText()).replace(/\s+/g, ' ').trim(),
			'Billing issue Acme, Umbrella — syncing is disabled due to a billing issue.'
		);
		await view.screenshot('dashboard-banners');
		await billing.click();
		await page.waitForURL((url) => url.pathname === '/organizations');
		await view.close();
	});
});

describe('account and updates', () => {
	test('the account card shows the sign-in', async () => {
		for (const [state, text] of [
			[wireForm('GetLoginStateCommandResult', 1), 'Status\nLogged in\nEmail\nuser@example.com'],
			['LoggedOut', 'Status\nLogged out']
		]) {
			const view = await open({ get_login_state: { ok: state } });
			const card = view.page.locator('[data-card="account"] dl');
			await card.waitFor();
			assert.equal((await card.innerText()).replace(/\t/g, '\n').replace(/\n+/g, '\n').trim(), text);
			await view.close();
		}
	});

	test('an offer arrives by event, a check that finds nothing clears it', async () => {
		const view = await open({ check_for_update: [{ hold: true }, { err: 'Update check failed: 404' }] });
		const { page } = view;
		const card = page.locator('[data-card="updates"]');
		await card.getByText('Current version: 0.3.3').waitFor();
		// No check has ended yet: nothing is claimed about the version.
		await card.getByText('Not checked for updates yet.').waitFor();
		await until(async () => (await view.listeners('update-available')) === 1, 'listening');
		await view.fire('update-available', wireForm('UpdateInfo', 1));
		await card.getByText('Version 1.4.0 is available').waitFor();
		await card.getByText('Faster uploads').waitFor();
		await view.screenshot('dashboard-update');

		await card.getByRole('button', { name: 'Check for Updates' }).click();
		const checkingButton = card.getByRole('button', { name: 'Checking...' });
		await checkingButton.waitFor();
		assert.equal(await checkingButton.isDisabled(), true);
		await view.release('check_for_update', { ok: null });
		await card.getByText("You're on the latest version.").waitFor();

		await card.getByRole('button', { name: 'Check for Updates' }).click();
		const failure = card.locator('[data-update-failure]');
		await failure.filter({ hasText: 'The update check failed.' }).waitFor();
		// A reason no rule knows is shown as it stands.
		await failure.getByText('Update check failed: 404').waitFor();
		// A check that failed found out nothing: no success line beside its error.
		assert.equal(await card.getByText("You're on the latest version.").count(), 0);
		await view.close();
	});

	test('a check that failed at start reads as failed, with its reason, until a check succeeds', async () => {
		const refused =
			'error sending request for url (https://127.0.0.1:9/update/linux/x86_64): tcp connect error: Connection refused (os error 111)';
		const failed = { ok: record('UpdateCheckState', { error: refused }) };
		const view = await open({
			// The application's record: failed at start, still failed when the screen comes
			// back, then the check asked for here succeeded.
			get_update_check_state: [failed, failed, { ok: wireForm('UpdateCheckState', 1) }],
			check_for_update: { ok: null }
		});
		const { page } = view;
		const card = page.locator('[data-card="updates"]');
		const failure = card.locator('[data-update-failure]');
		const shownFailure = async () => {
			await failure.waitFor();
			assert.equal(
				(await failure.innerText()).replace(/\s+/g, ' ').trim(),
				'The update check failed. The update server refused the connection.'
			);
			assert.equal(await failure.locator('[title]').getAttribute('title'), refused);
			assert.equal(await card.getByText("You're on the latest version.").count(), 0);
		};
		await shownFailure();
		await view.screenshot('dashboard-update-check-failed');
		// Away and back: still the failure.
		await page.locator('nav a[href="/settings"]').click();
		await page.waitForURL((url) => url.pathname === '/settings');
		await page.locator('nav a[href="/dashboard"]').click();
		await shownFailure();
		// A check that succeeds ends it, here and after coming back.
		await card.getByRole('button', { name: 'Check for Updates' }).click();
		await card.getByText("You're on the latest version.").waitFor();
		assert.equal(await failure.count(), 0);
		await page.locator('nav a[href="/settings"]').click();
		await page.waitForURL((url) => url.pathname === '/settings');
		await page.locator('nav a[href="/dashboard"]').click();
		await card.getByText("You're on the latest version.").waitFor();
		assert.equal((await view.calls('get_update_check_state')).length, 3);
		await view.close();
	});

	test('a check finds an offer; while it installs both buttons are disabled', async () => {
		const view = await open({
			check_for_update: { ok: wireForm('UpdateInfo', 0) },
			install_update: [{ hold: true }, { fault: 'download broke' }]
		});
		const card = view.page.locator('[data-card="updates"]');
		await card.getByRole('button', { name: 'Check for Updates' }).click();
		await card.getByText('Version 1.4.0 is available').waitFor();
		assert.equal(await card.locator('p.text-muted-foreground').count(), 0, 'no body paragraph');
		await card.getByRole('button', { name: 'Install Update' }).click();
		await card.getByRole('button', { name: 'Installing...' }).waitFor();
		assert.equal(await card.getByRole('button', { name: 'Installing...' }).isDisabled(), true);
		assert.equal(await card.getByRole('button', { name: 'Check for Updates' }).isDisabled(), true);
		await view.release('install_update', { err: 'Download request failed with status: 500' });
		await card.getByText('Download request failed with status: 500').waitFor();
		await card.getByRole('button', { name: 'Install Update' }).click();
		await card.getByText('download broke').waitFor();
		await view.close();
	});

	test('leaving the dashboard stops its subscriptions', async () => {
		const view = await open();
		await view.page.locator('[data-card="updates"]').waitFor();
		await until(async () => (await view.listeners('sync-status-changed')) === 1, 'listening');
		await view.page.locator('nav a[href="/settings"]').click();
		await view.page.waitForURL((url) => url.pathname === '/settings');
		for (const event of ['sync-status-changed', 'credit-usage-changed', 'update-available']) {
			assert.equal(await view.listeners(event), 0, event);
		}
		await view.close();
	});
});
