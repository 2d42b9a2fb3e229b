// The screens fed with what the C++ commands answered against a database that a real sync
// cycle filled (tests/commands writes the answers; see harness.js).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { commandAnswer, commandAnswerFiles, commandAnswers, commandAnswersDir, suite, until } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

// Half past midnight UTC on 1 January is still 31 December in New York (the suite's timezone).
const NOW = '2026-01-01T00:30:00Z';
const signedIn = () =>
	commandAnswers({
		get_login_state: 'logged_in',
		get_home_url: 'ok',
		get_mount_state: 'mounted',
		get_mount_path_preference: 'found',
		get_sync_status: 'connected',
		get_organizations: 'synced',
		get_over_limit_orgs: 'one',
		get_current_version: 'ok',
		refresh_org_credits: 'unknown',
		get_transfer_activity: 'synced',
		get_grouped_activity_events: 'backfilled',
		get_log_level: 'default',
		get_log_directory: 'ok',
		open_local_folder: 'workspace',
		select_mount_path: 'refused',
		set_log_level: 'invalid',
		trigger_sync: 'already_running_or_started',
		pause_sync: 'ok'
	});
const open = (path, extra = {}) => s.open(path, { now: NOW, answers: { ...signedIn(), ...extra } });

describe('answers of the C++ commands', () => {
	test('carry no token and no sign-in code', () => {
		const files = commandAnswerFiles();
		assert.ok(files.length > 20, `${files.length} answers`);
		const secretKey = /token|secret|password|verifier|^code$|auth_request/i;
		const findings = [];
		const walk = (value, path) => {
			if (Array.isArray(value)) value.forEach((v, i) => walk(v, `${path}[${i}]`));
			else if (value && typeof value === 'object') {
				for (const [key, v] of Object.entries(value)) {
					if (secretKey.test(key)) findings.push(`${path}.${key}`);
					walk(v, `${path}.${key}`);
				}
			} else if (typeof value === 'string' && /bearer |access_token|refresh_token|[?&]code=/i.test(value)) {
				findings.push(`${path} = ${value}`);
			}
		};
		for (const file of files) walk(JSON.parse(readFileSync(join(commandAnswersDir, file), 'utf8')), file);
		assert.deepEqual(findings, []);
	});

	test('the dashboard', async () => {
		const view = await open('/dashboard');
		const { page } = view;
		await page.locator('[data-card="status"]').getByText('Connected').waitFor();
		const over = commandAnswer('get_over_limit_orgs', 'one').ok;
		await page.locator('[data-banner="credit-limit"]').getByText(over.map((o) => o.org_name).join(', '), { exact: false }).waitFor();
		assert.equal(await page.locator('[data-banner="billing"]').count(), 0);
		await page.locator('[data-card="account"]').getByText('user@example.com').waitFor();
		await page.locator('[data-card="updates"]').getByText(`Current version: ${commandAnswer('get_current_version', 'ok').ok}`).waitFor();
		await page.getByRole('button', { name: 'Pause' }).click();
		await until(async () => (await view.calls('pause_sync')).length === 1, 'paused');
		await view.screenshot('answers-dashboard');
		await view.close();
	});

	test('the organisations', async () => {
		const view = await open('/organizations');
		const orgs = commandAnswer('get_organizations', 'synced').ok;
		for (const org of orgs) {
			const card = view.page.locator(`[data-org="${org.org_id}"]`);
			await card.waitFor();
			assert.match(await card.innerText(), new RegExp(`${org.name}\\s+${org.domain}`));
			// The synced organisations carry no role: "N/A", and no credit section.
			assert.equal(await card.locator('[data-role]').innerText(), 'N/A');
			assert.equal(await card.locator('[data-credits]').count(), 0);
		}
		await until(async () => (await view.calls('refresh_org_credits')).length === orgs.length, 'refreshes');
		await view.close();
	});

	test('the sync activity, grouped on the local date of "today"', async () => {
		const view = await open('/sync-activity');
		const { page } = view;
		await page.locator('[data-container="Design"]').waitFor();
		const labels = await page.locator('[data-day-label]').allInnerTexts();
		assert.deepEqual(labels.map((l) => l.trim()), ['Today', 'Today', 'Today']);
		const row = page.locator('[data-transfer="1"]');
		assert.equal((await row.locator('[data-name]').innerText()).trim(), 'plan.pdf');
		assert.equal(await row.locator('[data-size]').innerText(), '52.3 KB');
		assert.equal(await row.locator('[data-time]').innerText(), '6:00 PM');
		assert.equal(await page.locator('[data-transfer="2"] [data-error]').innerText(), 'Network error');
		assert.equal(await page.locator('[data-transfer="3"] [data-status]').innerText(), 'in progress');
		await page.locator('section[data-org="shared-with-me"]').getByText('Loose').waitFor();
		await view.screenshot('answers-sync-activity');
		await view.close();
	});

	test('the activity, with the folder of a workspace event revealed', async () => {
		const view = await open('/activity', { reveal_path: { ok: null } });
		const { page } = view;
		const e1 = page.locator('[data-event="e1"]');
		await e1.waitFor();
		assert.equal(await e1.locator('[data-description]').innerText(), 'uploaded');
		assert.equal(await page.locator('[data-event="e2"] [data-description]').innerText(), 'file shared');
		assert.equal(await page.locator('[data-org="other"] [data-event="e3"] [data-description]').innerText(), 'member joined');
		assert.equal((await e1.locator('[data-user]').innerText()).trim(), 'by Ada');
		await e1.hover();
		await e1.locator('[data-open-folder]').click();
		await until(async () => (await view.calls('reveal_path')).length === 1, 'revealed');
		assert.deepEqual((await view.calls('reveal_path'))[0].args, { path: commandAnswer('open_local_folder', 'workspace').ok });
		await view.close();
	});

	test('the settings', async () => {
		const view = await open('/settings');
		const { page } = view;
		const mount = page.locator('[data-card="mount"]');
		await mount.getByText('✓ Mounted').waitFor();
		await mount.getByRole('button', { name: 'Open Mount Directory' }).waitFor();
		assert.equal(await page.locator('[data-log-folder]').innerText(), commandAnswer('get_log_directory', 'ok').ok);
		await page.locator('[data-level="debug"]').click();
		await page.getByRole('alert').filter({ hasText: 'Failed to update log level' }).waitFor();
		await view.close();
	});

	test('the troubleshooting screen waits for the running cycle', async () => {
		const view = await open('/troubleshooting');
		const { page } = view;
		await page.locator('[data-card="mount"]').getByText('Mounted at /cloud/Kestro').waitFor();
		await page.getByRole('button', { name: 'Synchronize' }).click();
		await page.getByRole('button', { name: 'Synchronizing...' }).waitFor();
		await until(async () => (await view.calls('trigger_sync')).length === 1, 'asked');
		await view.fire('sync-complete');
		await page.getByText('Sync completed successfully.').waitFor();
		await view.close();
	});
});
