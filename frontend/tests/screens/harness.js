// Browser tests of the frontend: headless Debian chromium driven by playwright-core, the page
// served by the C++ frontend server over the real embedded asset table (its path in
// KESTRO_FRONTEND_SERVER), and the scripted mock bridge injected before the page loads.
// Timezone, locale and colour scheme are fixed per page.
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installMockBridge } from './mock-bridge.js';

const here = dirname(fileURLToPath(import.meta.url));
export const outputDir = process.env.KESTRO_SCREEN_OUTPUT || join(here, '../../test-output');

export const TIMEZONE = 'America/New_York';
export const LOCALE = 'en-US';

export async function startServer() {
	const binary = process.env.KESTRO_FRONTEND_SERVER;
	if (!binary) throw new Error('KESTRO_FRONTEND_SERVER must name the frontend server binary');
	const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
	const port = await new Promise((resolve, reject) => {
		let text = '';
		child.once('error', reject);
		child.once('exit', (code) => reject(new Error(`frontend server ended with ${code}`)));
		child.stdout.on('data', (chunk) => {
			text += chunk;
			const match = /listening (\d+)/.exec(text);
			if (match) resolve(Number(match[1]));
		});
	});
	return {
		base: `http://127.0.0.1:${port}`,
		stop: () =>
			new Promise((resolve) => {
				child.removeAllListeners('exit');
				child.once('exit', resolve);
				child.stdin.end();
			})
	};
}

export async function launchBrowser() {
	return chromium.launch({
		executablePath: process.env.KESTRO_CHROMIUM || '/usr/bin/chromium',
		headless: true,
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-quic',
			'--no-first-run',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
			'--disable-dev-shm-usage'
		]
	});
}

// One suite: a server and a browser shared by its tests.
export async function suite() {
	const server = await startServer();
	const browser = await launchBrowser();
	return {
		// Opens `path` with the scripted bridge; answers the page and its console lines.
		async open(path, config = {}) {
			const context = await browser.newContext({
				timezoneId: config.timezone || TIMEZONE,
				locale: config.locale || LOCALE,
				colorScheme: config.colorScheme || 'light',
				viewport: config.viewport || { width: 1000, height: 700 }
			});
			await context.addInitScript(installMockBridge, {
				answers: config.answers || {},
				store: config.store || {},
				platform: config.platform,
				autostart: config.autostart
			});
			// A fixed "now" for the day labels; timers keep running.
			if (config.now) await context.clock.setFixedTime(new Date(config.now));
			const page = await context.newPage();
			const console = [];
			page.on('console', (message) => console.push(message.text()));
			const errors = [];
			page.on('pageerror', (error) => errors.push(error.message));
			await page.goto(server.base + path);
			return {
				page,
				console,
				errors,
				calls: (command) =>
					page.evaluate(
						(name) => window.__mock.calls.filter((c) => !name || c.command === name),
						command
					),
				fire: (event, payload = null) =>
					page.evaluate(([e, p]) => window.__mock.fire(e, p), [event, payload]),
				listeners: (event) => page.evaluate((e) => window.__mock.listeners(e), event),
				release: (command, answer) =>
					page.evaluate(([c, a]) => window.__mock.release(c, a), [command, answer]),
				store: () => page.evaluate(() => ({ ...window.__mock.store })),
				async screenshot(name) {
					mkdirSync(outputDir, { recursive: true });
					await page.screenshot({ path: join(outputDir, `${name}.png`) });
				},
				close: () => context.close()
			};
		},
		async close() {
			await browser.close();
			await server.stop();
		}
	};
}

// Waits until `check` holds (polling), failing after `timeout` ms with `what`.
export async function until(check, what, timeout = 10000) {
	const end = Date.now() + timeout;
	let last;
	while (Date.now() < end) {
		try {
			last = await check();
			if (last) return last;
		} catch (error) {
			last = error;
		}
		await new Promise((resolve) => setTimeout(resolve, 25));
	}
	throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

export const LOGGED_IN = {
	LoggedIn: { user_id: 'u-1', user_email: 'ada@example.com', expires_at: '2026-12-31T12:00:00Z' }
};

// The wire forms of the application's records as the C++ side writes them (a C++ test checks
// every one against the command types' writers). Screen tests build their scripted answers
// from these records, changing only values, so that field names cannot drift apart.
const wireForms = JSON.parse(
	readFileSync(join(here, '../../../tests/commands/dispatch/fixtures/wire_forms.json'), 'utf8')
);

// A copy of the `index`th wire form of `type`, with `changes` applied.
export function record(type, changes = {}, index = 0) {
	const forms = wireForms[type];
	if (!forms || !forms[index]) throw new Error(`no wire form ${type}[${index}]`);
	const copy = structuredClone(forms[index]);
	for (const key of Object.keys(changes)) {
		if (copy !== null && typeof copy === 'object' && !Array.isArray(copy) && !(key in copy)) {
			throw new Error(`${type} has no field ${key}`);
		}
	}
	return typeof copy === 'object' && copy !== null ? { ...copy, ...changes } : copy;
}

export function wireForm(type, index = 0) {
	return structuredClone(wireForms[type][index]);
}

// The answers the C++ commands gave against a database a real sync cycle filled
// (tests/commands writes them, one file per command and case, "<command>.<case>.json", into
// the folder KESTRO_COMMAND_ANSWERS_DIR). Each becomes a scripted answer: {ok} or {err}.
export const commandAnswersDir = process.env.KESTRO_COMMAND_ANSWERS_DIR || '';

export function commandAnswerFiles() {
	if (!commandAnswersDir) throw new Error('KESTRO_COMMAND_ANSWERS_DIR must name the command answers folder');
	return readdirSync(commandAnswersDir).filter((name) => name.endsWith('.json')).sort();
}

export function commandAnswer(command, label) {
	if (!commandAnswersDir) throw new Error('KESTRO_COMMAND_ANSWERS_DIR must name the command answers folder');
	const file = join(commandAnswersDir, `${command}.${label}.json`);
	const saved = JSON.parse(readFileSync(file, 'utf8'));
	if (saved.command !== command) throw new Error(`${file} holds ${saved.command}`);
	return saved.ok ? { ok: saved.answer } : { err: saved.answer };
}

// The scripted answers of many commands at once: {command: label}.
export function commandAnswers(labels) {
	return Object.fromEntries(Object.entries(labels).map(([command, label]) => [command, commandAnswer(command, label)]));
}
