// The sync activity and activity screens: grouping by organisation, container and day, the
// day and time labels in a fixed timezone across a midnight, sizes, descriptions and the
// folder button.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { record, suite, until, wireForm } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

// 01:30 on 6 March in New York (the suite's timezone): 06:30 UTC.
const NOW = '2026-03-06T06:30:00Z';
const frame = {
	get_login_state: { ok: 'LoggedOut' },
	get_home_url: { ok: 'https://app.example.test/' },
	get_mount_state: { ok: 'Unmounted' }
};
const mounted = { ok: wireForm('MountState', 2) };

const transfer = (id, changes) => record('TransferHistoryEntry', { id, ...changes });
const group = (type, id, name, entries) => record(type, { container_id: id, container_name: name, entries });

const days = async (container) =>
	container.locator('[data-day]').evaluateAll((nodes) =>
		nodes.map((n) => [
			n.getAttribute('data-day'),
			n.querySelector('[data-day-label]').textContent.trim(),
			n.querySelectorAll('li').length
		])
	);

describe('sync activity', () => {
	const entries = [
		// 23:30 on the 5th in UTC is 18:30 in New York: the 5th, "Yesterday".
		transfer(1, { created_at: '2026-03-05T23:30:00.000000Z', file_size: 1536 }),
		// 04:30 UTC on the 6th is 23:30 on the 5th in New York, yet the stored date is the 6th.
		transfer(2, { created_at: '2026-03-06T04:30:00.000000Z', file_size: 0, direction: 'download', status: 'in_progress' }),
		transfer(3, { created_at: '2026-03-01T15:05:00.000000Z', file_size: 1048576, status: 'failed', error_message: 'Upload session expired' }),
		transfer(4, { created_at: '2026-03-05T12:00:00.000000Z', file_size: 1023, operation_type: 'rename', old_file_name: 'old.txt', file_name: 'new.txt' }),
		transfer(5, { created_at: '2026-03-06T05:00:00.000000Z', operation_type: 'delete', direction: 'download', status: 'queued' })
	];
	const answer = record('TransferActivityResponse', {
		orgs: [
			record('OrgTransferGroup', {
				org_name: 'Acme',
				workspaces: [group('ContainerTransferGroup', 'w1', 'Design', entries)],
				shares: [group('ContainerTransferGroup', 's1', 'Press kit', [transfer(6, { created_at: '2026-03-06T06:00:00Z' })])]
			}),
			record('OrgTransferGroup', { org_id: 'o2', org_name: 'Empty', workspaces: [], shares: [] })
		],
		shared_with_me: [group('ContainerTransferGroup', 's9', 'From Bob', [transfer(7, { created_at: '2026-02-27T10:00:00Z' })])]
	});

	test('groups by organisation, container and day with local labels', async () => {
		const view = await s.open('/sync-activity', { now: NOW, answers: { ...frame, get_transfer_activity: { ok: answer } } });
		const { page } = view;
		const design = page.locator('[data-container="Design"]');
		await design.waitFor();
		assert.deepEqual(await days(design), [
			['2026-03-05', 'Yesterday', 2],
			['2026-03-06', 'Today', 2],
			['2026-03-01', 'Mar 1, 2026', 1]
		]);
		const orgCards = await page.locator('section[data-org]').evaluateAll((n) => n.map((e) => e.getAttribute('data-org')));
		assert.deepEqual(orgCards, ['o1', 'shared-with-me']);
		const acme = await page.locator('section[data-org="o1"]').innerText();
		assert.ok(acme.indexOf('WORKSPACES') < acme.indexOf('SHARES'), acme);
		assert.match(await page.locator('section[data-org="shared-with-me"]').innerText(), /Shared with me[\s\S]*From Bob[\s\S]*Feb 27, 2026/);

		const row = (id) => page.locator(`[data-transfer="${id}"]`);
		const field = async (id, name) => {
			const node = row(id).locator(`[data-${name}]`);
			return (await node.count()) ? (await node.innerText()).trim() : null;
		};
		assert.equal(await field(1, 'time'), '6:30 PM');
		assert.equal(await field(2, 'time'), '11:30 PM');
		assert.deepEqual(
			[await field(1, 'size'), await field(2, 'size'), await field(3, 'size'), await field(4, 'size')],
			['1.5 KB', null, '1.0 MB', '1.0 KB']
		);
		assert.deepEqual(
			[await field(1, 'status'), await field(2, 'status'), await field(3, 'status'), await field(5, 'status')],
			['completed', 'in progress', 'failed', 'queued']
		);
		const icons = [];
		for (const id of [1, 2, 4, 5]) icons.push(await row(id).locator('[data-icon]').getAttribute('data-icon'));
		assert.deepEqual(icons, ['upload', 'download', 'rename', 'delete']);
		assert.deepEqual([await field(4, 'origin'), await field(5, 'origin'), await field(1, 'origin')], ['local', 'remote', null]);
		assert.equal(await row(4).locator('[data-name]').getAttribute('title'), 'old.txt → new.txt');
		assert.equal(await field(3, 'error'), 'Upload session expired');
		await view.screenshot('sync-activity');
		await view.close();
	});

	test('long names and errors are shown whole, on as many lines as they need', async () => {
		const name = 'Quarterly results for the board, final version with every appendix and the auditors notes.xlsx';
		const error = 'Failed to send file: error sending request for url (https://upload.kestro.io/v1.0/upload/chunk): operation timed out';
		const unbroken = 'a-name-without-any-space-at-all-that-is-longer-than-the-row-itself-by-far-0123456789.bin';
		const long = record('TransferActivityResponse', {
			orgs: [
				record('OrgTransferGroup', {
					org_name: 'Acme',
					workspaces: [
						group('ContainerTransferGroup', 'w1', 'Design', [
							transfer(1, { created_at: '2026-03-06T05:00:00Z', file_size: 2_000_000, status: 'failed', file_name: name, error_message: error }),
							transfer(2, { created_at: '2026-03-06T05:00:00Z', file_name: unbroken })
						])
					],
					shares: []
				})
			],
			shared_with_me: []
		});
		const view = await s.open('/sync-activity', {
			now: NOW,
			viewport: { width: 640, height: 700 },
			answers: { ...frame, get_transfer_activity: { ok: long } }
		});
		const { page } = view;
		const row = (id) => page.locator(`[data-transfer="${id}"]`);
		await row(1).waitFor();
		// Every text whole: nothing cut off, nothing running out of its box.
		const whole = (locator) =>
			locator.evaluate((e) => ({ text: e.innerText.replace(/\s+/g, ' ').trim(), cut: e.scrollWidth > e.clientWidth }));
		assert.deepEqual(await whole(row(1).locator('[data-name]')), { text: name, cut: false });
		assert.deepEqual(await whole(row(1).locator('[data-error]')), { text: error, cut: false });
		assert.deepEqual(await whole(row(2).locator('[data-name]')), { text: unbroken, cut: false });
		assert.equal((await row(1).locator('[data-size]').innerText()).trim(), '2.0 MB');
		const rowBox = await row(2).boundingBox();
		const section = await page.locator('section[data-org="o1"]').boundingBox();
		assert.ok(rowBox.x + rowBox.width <= section.x + section.width, 'the row stays inside its card');
		await view.screenshot('sync-activity-long-names');
		await view.close();
	});

	test('reloads on "transfer-history-changed" and "sync-complete"; errors replace the list', async () => {
		const view = await s.open('/sync-activity', {
			now: NOW,
			answers: {
				...frame,
				get_transfer_activity: [{ ok: wireForm('TransferActivityResponse') }, { err: 'database is locked' }, { ok: answer }]
			}
		});
		const { page } = view;
		await page.getByText('No recent sync activity. File transfers from the last 7 days will appear here.').waitFor();
		await until(async () => (await view.listeners('sync-complete')) === 1, 'listening');
		await view.fire('transfer-history-changed');
		await page.getByText('Failed to load sync activity: database is locked').waitFor();
		await view.fire('sync-complete');
		await page.locator('[data-container="Design"]').waitFor();
		assert.equal(await page.locator('[data-load-error]').count(), 0);
		await view.close();
	});

	test('"Loading sync activity..." only before the first answer', async () => {
		const view = await s.open('/sync-activity', { answers: { ...frame, get_transfer_activity: { hold: true } } });
		await view.page.getByText('Loading sync activity...').waitFor();
		assert.equal(await view.page.locator('[data-empty]').count(), 0);
		await view.release('get_transfer_activity', { ok: wireForm('TransferActivityResponse') });
		await view.page.locator('[data-empty]').waitFor();
		assert.equal(await view.page.getByText('Loading sync activity...').count(), 0);
		await view.close();
	});
});

describe('activity', () => {
	const event = (id, changes) => record('EventEntry', { event_id: id, ...changes }, 1);
	const answer = record('ActivityResponse', {
		orgs: [
			record('OrgActivityGroup', {
				org_name: 'Acme',
				workspaces: [
					group('ContainerActivityGroup', 'w1', 'Design', [
						event('e1', { name: 'file_uploaded', filename: 'a.txt', created: '2026-03-06T05:00:00Z' }),
						event('e2', { name: 'comment_added', filename: null, category: 'member', subcategory: null, calling_user_name: null, created: '2026-03-05T20:00:00Z' })
					])
				],
				shares: [
					group('ContainerActivityGroup', 's1', 'Press', [
						event('e3', { name: 'share_member_added', filename: null, category: 'admin', subcategory: 'invite', workspace_id: null, share_id: 's1', created: '2026-03-06T01:00:00Z' })
					])
				]
			})
		],
		other: [
			event('e4', { name: 'workspace_created', filename: null, workspace_id: null, share_id: null, category: null, created: '2026-03-04T23:59:00Z' }),
			event('e5', { name: 'file_deleted', created: null })
		]
	});

	test('groups events, describes them and offers the folder only when mounted', async () => {
		const view = await s.open('/activity', {
			now: NOW,
			answers: {
				...frame,
				get_mount_state: mounted,
				get_grouped_activity_events: { ok: answer },
				open_local_folder: { ok: '/home/u/Kestro/Acme/Design' },
				reveal_path: { ok: null }
			}
		});
		const { page } = view;
		const row = (id) => page.locator(`[data-event="${id}"]`);
		await row('e1').waitFor();
		assert.equal(await row('e1').locator('[data-description]').innerText(), 'uploaded "a.txt"');
		assert.equal(await row('e2').locator('[data-description]').innerText(), 'comment added');
		assert.equal(await row('e3').locator('[data-description]').innerText(), 'member added to share');
		assert.equal(await row('e4').locator('[data-description]').innerText(), 'created workspace');
		assert.deepEqual(
			[await row('e1').locator('[data-category]').innerText(), await row('e2').locator('[data-category]').innerText(), await row('e3').locator('[data-category]').innerText()],
			['file', 'member', 'invite']
		);
		assert.equal(await row('e4').locator('[data-category]').count(), 0);
		assert.equal((await row('e1').locator('[data-user]').innerText()).trim(), 'by Ann');
		assert.equal(await row('e2').locator('[data-user]').count(), 0);
		// The event without a time is not in any day group.
		assert.equal(await row('e5').count(), 0);
		const other = page.locator('[data-org="other"]');
		assert.deepEqual(await days(other), [['2026-03-04', 'Mar 4, 2026', 1]]);
		assert.equal(await row('e4').locator('[data-time]').innerText(), '6:59 PM');
		const design = page.locator('[data-container="Design"]');
		assert.deepEqual(await days(design), [
			['2026-03-06', 'Today', 1],
			['2026-03-05', 'Yesterday', 1]
		]);

		assert.equal(await row('e4').locator('[data-open-folder]').count(), 0, 'no container');
		// Hidden until hovered, but reachable from the keyboard, and shown while focused.
		const button = row('e3').locator('[data-open-folder]');
		const opacity = () => button.evaluate((e) => getComputedStyle(e).opacity);
		assert.equal(await opacity(), '0');
		await button.focus();
		await page.keyboard.press('Shift+Tab');
		await page.keyboard.press('Tab');
		assert.equal(await button.evaluate((e) => e === document.activeElement), true);
		await until(async () => (await opacity()) === '1', 'shown on keyboard focus');
		await page.mouse.move(0, 0);
		await row('e3').hover();
		await row('e3').locator('[data-open-folder]').click();
		await until(async () => (await view.calls('reveal_path')).length === 1, 'revealed');
		assert.deepEqual((await view.calls('open_local_folder'))[0].args, { containerType: 'share', containerId: 's1', parentId: 's1' });
		assert.deepEqual((await view.calls('reveal_path'))[0].args, { path: '/home/u/Kestro/Acme/Design' });
		await view.screenshot('activity');
		assert.deepEqual(await view.calls('acknowledge_activity_event'), []);
		await view.close();
	});

	test('without a mount no row has the folder button', async () => {
		const view = await s.open('/activity', { now: NOW, answers: { ...frame, get_grouped_activity_events: { ok: answer } } });
		await view.page.locator('[data-event="e1"]').waitFor();
		assert.equal(await view.page.locator('[data-open-folder]').count(), 0);
		await view.close();
	});

	test('empty and failed loads; "sync-complete" reloads', async () => {
		const view = await s.open('/activity', {
			answers: { ...frame, get_grouped_activity_events: [{ ok: wireForm('ActivityResponse') }, { err: 'Not logged in' }] }
		});
		const { page } = view;
		await page.getByText('No recent activity. Events from the last 3 days will appear here.').waitFor();
		await until(async () => (await view.listeners('sync-complete')) === 1, 'listening');
		await view.fire('sync-complete');
		await page.getByText('Failed to load activity: Not logged in').waitFor();
		assert.ok(view.console.some((line) => line.startsWith('Activity events error:')));
		await view.close();
	});
});
