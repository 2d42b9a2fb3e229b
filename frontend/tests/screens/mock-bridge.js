// The scripted stand-in for the application bridge, injected into the page before its
// scripts run (page.addInitScript(installMockBridge, config)). It has the shape of the bridge
// the desktop shell injects (window.__KESTRO_BRIDGE__: invoke, listen with handlers that
// receive {event, payload}, os.platform) and, for the test, window.__mock:
//   calls                   every invocation: {command, args}
//   fire(event, payload)    delivers an event to the page's listeners
//   listeners(event)        how many listeners the event has now
//   release(command, answer)  answers the oldest held call of the command
//   store                   the settings store's contents
//
// config.answers maps a command to an answer or a list of answers used in turn (the last one
// repeats): {ok: value} resolves, {err: value} rejects with the plain value (a command error),
// {fault: message} rejects with an Error (a fault inside the page), {hold: true} waits for
// release(). Plugin calls of the store work on config.store; the opener and the launch-at-login
// plugin answer at once (launch at login from config.autostart).
export function installMockBridge(config) {
	const calls = [];
	const listeners = new Map();
	const held = new Map();
	const used = new Map();
	const store = { ...(config.store || {}) };
	let autostart = Boolean(config.autostart);

	function settle(answer, resolve, reject) {
		if ('ok' in answer) resolve(answer.ok);
		else if ('err' in answer) reject(answer.err);
		else if ('fault' in answer) reject(new Error(answer.fault));
		else reject(new Error('bad scripted answer ' + JSON.stringify(answer)));
	}

	function scripted(command) {
		const answers = config.answers || {};
		if (!(command in answers)) return undefined;
		const list = Array.isArray(answers[command]) ? answers[command] : [answers[command]];
		const index = used.get(command) || 0;
		used.set(command, index + 1);
		return list[Math.min(index, list.length - 1)];
	}

	function plugin(command, args) {
		switch (command) {
			case 'plugin:store|load':
			case 'plugin:store|save':
				return null;
			case 'plugin:store|get':
				return args.key in store ? store[args.key] : null;
			case 'plugin:store|set':
				store[args.key] = args.value;
				return null;
			case 'plugin:opener|open_url':
				return null;
			case 'plugin:autostart|is_enabled':
				return autostart;
			case 'plugin:autostart|enable':
				autostart = true;
				return null;
			case 'plugin:autostart|disable':
				autostart = false;
				return null;
		}
		throw `Command ${command} not allowed by ACL`;
	}

	window.__KESTRO_BRIDGE__ = {
		os: { platform: config.platform || 'linux' },
		invoke(command, args) {
			calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
			return new Promise((resolve, reject) => {
				const answer = scripted(command);
				if (answer && answer.hold) {
					const queue = held.get(command) || [];
					queue.push({ resolve, reject });
					held.set(command, queue);
					return;
				}
				if (answer) return settle(answer, resolve, reject);
				if (command.startsWith('plugin:')) {
					try {
						return resolve(plugin(command, args ?? {}));
					} catch (refusal) {
						return reject(refusal);
					}
				}
				reject(`Command ${command} not found`);
			});
		},
		listen(event, handler) {
			const set = listeners.get(event) || new Set();
			const entry = { handler };
			set.add(entry);
			listeners.set(event, set);
			return Promise.resolve(() => set.delete(entry));
		}
	};

	window.__mock = {
		calls,
		store,
		fire(event, payload = null) {
			for (const entry of [...(listeners.get(event) || [])]) entry.handler({ event, payload });
		},
		listeners(event) {
			return (listeners.get(event) || new Set()).size;
		},
		release(command, answer) {
			const queue = held.get(command) || [];
			const next = queue.shift();
			if (!next) throw new Error('no held call of ' + command);
			settle(answer, next.resolve, next.reject);
		}
	};
}
