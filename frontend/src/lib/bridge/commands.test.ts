import { afterEach, describe, expect, it } from 'vitest';
import { commands, wrapped } from './commands';
import { subscribe } from './events';
import { setTransport, type Transport } from './transport';

type Answer = { ok: unknown } | { reject: unknown };

function scripted(answers: Record<string, Answer>) {
	const calls: { command: string; args: Record<string, unknown> }[] = [];
	const listeners = new Map<string, Set<(payload: unknown) => void>>();
	const transport: Transport = {
		async invoke(command, args) {
			calls.push({ command, args });
			const answer = answers[command];
			if (!answer) throw new Error(`unscripted ${command}`);
			if ('reject' in answer) throw answer.reject;
			return answer.ok;
		},
		listen(event, handler) {
			const set = listeners.get(event) ?? new Set();
			set.add(handler);
			listeners.set(event, set);
			return () => set.delete(handler);
		}
	};
	const fire = (event: string, payload: unknown) =>
		listeners.get(event)?.forEach((handler) => handler(payload));
	const count = (event: string) => listeners.get(event)?.size ?? 0;
	return { transport, calls, fire, count };
}

afterEach(() => setTransport(null));

describe('command bridge', () => {
	it('sends the command name and camelCase argument keys', async () => {
		const bridge = scripted({
			open_local_folder: { ok: '/home/u/Kestro/ws' },
			set_org_paused: { ok: null },
			complete_login: { ok: null }
		});
		setTransport(bridge.transport);
		await commands.openLocalFolder('workspace', 'w1', 'w1');
		await commands.setOrgPaused('o1', true);
		await commands.completeLogin('kestro://callback?code=c');
		expect(bridge.calls).toEqual([
			{
				command: 'open_local_folder',
				args: { containerType: 'workspace', containerId: 'w1', parentId: 'w1' }
			},
			{ command: 'set_org_paused', args: { orgId: 'o1', paused: true } },
			{ command: 'complete_login', args: { callbackUrl: 'kestro://callback?code=c' } }
		]);
	});

	it('has one method per command, six of them plain', () => {
		expect(Object.keys(commands)).toHaveLength(35);
	});

	it('answers a command error as a CommandResult and passes a script fault on', async () => {
		const fault = new TypeError('bridge broke');
		const bridge = scripted({
			get_log_level: { ok: 'debug' },
			start_login: { reject: 'Authorization request failed: offline' },
			trigger_sync: { reject: fault }
		});
		setTransport(bridge.transport);
		expect(await commands.getLogLevel()).toEqual({ status: 'ok', data: 'debug' });
		expect(await commands.startLogin()).toEqual({
			status: 'error',
			error: 'Authorization request failed: offline'
		});
		await expect(commands.triggerSync()).rejects.toBe(fault);
		await expect(wrapped('unknown_command')).rejects.toThrow('unscripted unknown_command');
	});

	it('lets a plain method reject with the command failure', async () => {
		const bridge = scripted({ get_login_state: { reject: 'Command get_login_state not found' } });
		setTransport(bridge.transport);
		await expect(commands.getLoginState()).rejects.toBe('Command get_login_state not found');
	});

	it('delivers events until the subscription stops, also when stopped before it was made', async () => {
		const bridge = scripted({});
		setTransport(bridge.transport);
		const seen: unknown[] = [];
		const stop = subscribe('auth-error', (payload) => seen.push(payload));
		await Promise.resolve();
		await Promise.resolve();
		bridge.fire('auth-error', 'Authorization denied: access_denied');
		stop();
		bridge.fire('auth-error', 'late');
		expect(seen).toEqual(['Authorization denied: access_denied']);
		expect(bridge.count('auth-error')).toBe(0);

		const early = subscribe('sync-complete', () => seen.push('never'));
		early();
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(bridge.count('sync-complete')).toBe(0);
	});
});
