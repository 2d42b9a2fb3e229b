// The organisations screen: identity, role and plan, badges, billing, credits and pausing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { record, suite, until, wireForm } from './harness.js';

let s;
before(async () => (s = await suite()));
after(() => s.close());

const frame = {
	get_login_state: { ok: 'LoggedOut' },
	get_home_url: { ok: 'https://app.example.test/' },
	get_mount_state: { ok: 'Unmounted' },
	refresh_org_credits: { ok: null },
	set_org_paused: { ok: null }
};

const usage = (changes) => record('CreditUsage', changes);
const org = (changes) => record('OrgInfo', { billing_error: null, paused: false, ...changes });

// `orgs`: the list of organisations, or the scripted answer(s) of get_organizations.
const isAnswer = (value) => value && typeof value === 'object' && ['ok', 'err', 'fault', 'hold'].some((k) => k in value);
const open = (orgs, extra = {}, options = {}) =>
	s.open('/organizations', {
		...options,
		answers: {
			...frame,
			get_organizations: isAnswer(orgs) || (Array.isArray(orgs) && isAnswer(orgs[0])) ? orgs : { ok: orgs },
			...extra
		}
	});
const card = (page, id) => page.locator(`[data-org="${id}"]`);

describe('organisation cards', () => {
	test('logo or initial tile, role, plan, website, and the gear for owners and admins only', async () => {
		const view = await open([
			org({ org_id: 'a', name: 'acme', logo: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=', plan: '', homepage: 'https://acme.test' }),
			org({ org_id: 'b', name: 'beta', user_permission: 'member', plan: null }),
			org({ org_id: 'c', name: 'Corp', user_permission: 'admin' }),
			org({ org_id: 'd', name: 'delta', user_permission: '' })
		]);
		const { page } = view;
		await card(page, 'a').waitFor();
		assert.equal(await card(page, 'a').locator('img').getAttribute('alt'), 'acme');
		assert.equal(await card(page, 'b').locator('[data-initial]').innerText(), 'B');
		const details = async (id) => [
			await card(page, id).locator('[data-role]').innerText(),
			await card(page, id).locator('[data-plan]').innerText()
		];
		assert.deepEqual(await details('a'), ['Owner', '']);
		assert.deepEqual(await details('b'), ['Member', 'N/A']);
		assert.deepEqual(await details('d'), ['N/A', 'business']);
		assert.match(await card(page, 'a').innerText(), /Website\s+https:\/\/acme\.test/);
		assert.doesNotMatch(await card(page, 'b').innerText(), /Website/);
		const gears = async (id) => card(page, id).getByRole('button', { name: 'Organization settings' }).count();
		assert.deepEqual([await gears('a'), await gears('b'), await gears('c'), await gears('d')], [1, 0, 1, 0]);
		assert.equal(await card(page, 'b').locator('[data-credits]').count(), 0);
		assert.equal(await card(page, 'b').getByRole('button', { name: 'Pause uploads' }).count(), 1);
		// Every card asked for a credit refresh once.
		await until(async () => (await view.calls('refresh_org_credits')).length === 4, 'refreshes');
		assert.deepEqual((await view.calls('refresh_org_credits')).map((c) => c.args.orgId), ['a', 'b', 'c', 'd']);
		await view.close();
	});

	test('the gear opens the answered settings address', async () => {
		const view = await open([org({ domain: 'acme' })], {
			get_org_settings_url: { ok: 'https://acme.app.example.test/settings/organization' }
		});
		await card(view.page, 'o1').getByRole('button', { name: 'Organization settings' }).click();
		await until(async () => (await view.calls('plugin:opener|open_url')).length === 1, 'opened');
		assert.deepEqual((await view.calls('get_org_settings_url'))[0].args, { domain: 'acme' });
		assert.equal((await view.calls('plugin:opener|open_url'))[0].args.url, 'https://acme.app.example.test/settings/organization');
		await view.close();
	});

	test('badges in order, and the billing text by role', async () => {
		const view = await open([
			org({ org_id: 'a', paused: true, suspended: true, locked: true, closed: true, subscriber_cancel: true, billing_error: wireForm('BillingError') }),
			org({ org_id: 'b', user_permission: 'member', suspended: null, locked: false, billing_error: wireForm('BillingError') }),
			org({ org_id: 'c', locked: true })
		]);
		const { page } = view;
		await card(page, 'a').waitFor();
		const badges = (id) => card(page, id).locator('[data-badges] span').allInnerTexts();
		assert.deepEqual(await badges('a'), ['Paused', 'Suspended', 'Locked', 'Closed', 'Cancelling']);
		assert.equal(await card(page, 'b').locator('[data-badges]').count(), 0);
		assert.deepEqual(await badges('c'), ['Locked']);
		// The web application's host name, a setting of the build.
		assert.match(
			(await card(page, 'a').locator('[data-billing]').innerText()).trim(),
			/^There is a billing issue with this organization\. Log in at [a-z0-9.-]+\.[a-z]+ to resolve it\.$/
		);
		assert.equal(
			(await card(page, 'b').locator('[data-billing]').innerText()).trim(),
			'There is a billing issue with this organization. Contact an administrator to resolve it.'
		);
		assert.equal(await card(page, 'c').locator('[data-billing]').count(), 0);
		await view.close();
	});

	test('pause and resume: the opposite state is sent, the list reloads, the button waits', async () => {
		const view = await open(
			[
				{ ok: [org({ org_id: 'a' }), org({ org_id: 'b', paused: true })] },
				{ ok: [org({ org_id: 'a', paused: true }), org({ org_id: 'b', paused: true })] }
			],
			{ set_org_paused: { hold: true } }
		);
		const { page } = view;
		const pause = card(page, 'a').getByRole('button', { name: 'Pause uploads' });
		await pause.click();
		await until(async () => await pause.isDisabled(), 'running');
		assert.ok(await card(page, 'a').locator('.animate-spin').count());
		// Another organisation's button stays usable.
		assert.equal(await card(page, 'b').getByRole('button', { name: 'Resume uploads' }).isDisabled(), false);
		await view.release('set_org_paused', { ok: null });
		await card(page, 'a').getByRole('button', { name: 'Resume uploads' }).waitFor();
		assert.deepEqual((await view.calls('set_org_paused')).map((c) => c.args), [{ orgId: 'a', paused: true }]);
		assert.deepEqual(await card(page, 'a').locator('[data-badges] span').allInnerTexts(), ['Paused']);
		await view.close();
	});
});

describe('credits', () => {
	const bars = [
		[70, 'primary', '70%', '70.0% used'],
		[90, 'warning', '90%', '90.0% used'],
		[90.1, 'destructive', '90.1%', '90.1% used'],
		[134.2, 'destructive', '100%', '134.2% used']
	];
	test('the bar colour bands, the cap and the percentage', async () => {
		const orgs = bars.map(([pct], i) =>
			org({ org_id: `o${i}`, credit_usage: usage({ usage_percentage: pct, over_free_allowance: pct > 100 }) })
		);
		const view = await open(orgs);
		for (const [i, [, tone, width, text]] of bars.entries()) {
			const bar = card(view.page, `o${i}`).locator('[data-bar]');
			await bar.waitFor();
			assert.equal(await bar.getAttribute('data-bar'), tone);
			assert.equal(await bar.evaluate((e) => e.style.width), width);
			assert.equal(await card(view.page, `o${i}`).locator('[data-usage]').innerText(), text);
		}
		assert.match(await card(view.page, 'o3').innerText(), /Over credit limit — uploads and file changes are disabled/);
		assert.doesNotMatch(await card(view.page, 'o0').innerText(), /Over credit limit/);
		await view.screenshot('organizations');
		await view.close();
	});

	for (const [locale, text] of [
		['en-US', '12,345 / 1,000,000'],
		['de-DE', '12.345 / 1.000.000']
	]) {
		test(`credits use the digit grouping of ${locale}`, async () => {
			const orgs = [org({ credit_usage: usage({ credits_used: 12345, free_credit_allowance: 1000000 }) })];
			const view = await open(orgs, {}, { locale });
			const used = card(view.page, 'o1').locator('[data-credits-used]');
			await used.waitFor();
			assert.equal(await used.innerText(), text);
			await view.close();
		});
	}

	test('without credit usage the section reads "Not available"', async () => {
		const view = await open([org({ credit_usage: null })]);
		await card(view.page, 'o1').getByText('Not available').waitFor();
		await view.close();
	});
});

describe('loading', () => {
	test('an error answer, then a reload on "credit-usage-changed" brings the list', async () => {
		const view = await open([{ err: 'Database not initialized' }, { ok: [org({ name: 'Acme' })] }]);
		const { page } = view;
		await page.locator('[data-load-error]').filter({ hasText: 'Failed to load organizations: Database not initialized' }).waitFor();
		await until(async () => (await view.listeners('credit-usage-changed')) === 1, 'listening');
		await view.fire('credit-usage-changed');
		await card(page, 'o1').waitFor();
		assert.equal(await page.locator('[data-load-error]').count(), 0);
		await view.close();
	});

	test('"Loading organizations..." until the first answer, then the empty card', async () => {
		const view = await open({ hold: true });
		await view.page.getByText('Loading organizations...').waitFor();
		await view.release('get_organizations', { ok: [] });
		await view.page.getByText('No organizations found.').waitFor();
		await view.close();
	});

	test('a failing call shows its text', async () => {
		const view = await open({ fault: 'bridge gone' });
		await view.page.locator('[data-load-error]').filter({ hasText: 'Failed to load organizations: bridge gone' }).waitFor();
		assert.ok(view.console.some((line) => line.startsWith('Failed to load organizations:')));
		await view.close();
	});
});
