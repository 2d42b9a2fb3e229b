// The channel between the page and the application: invoking a command (an application
// command by name, or a shell plugin command as "plugin:<group>|<command>") with a JSON object
// of arguments, and listening to the named events the application pushes.
//
// The desktop shell injects the bridge object into the top frame of every page of the
// application before the page's scripts run (window.__KESTRO_BRIDGE__); the browser tests
// inject a scripted mock of the same shape, and unit tests hand a transport of their own to
// `setTransport`.
//
// A command the application refuses rejects with its plain answer (usually the error text);
// a fault inside the page (a script error) rejects with an Error object.

export type Unlisten = () => void;

export interface Transport {
	invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
	// Answers a function that stops this one subscription.
	listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
	// The operating system's platform name as the OS information plugin reports it.
	readonly platform?: string;
}

// The global the shell injects.
export interface InjectedBridge {
	invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
	// The handler receives {event, payload}.
	listen(
		event: string,
		handler: (message: { event: string; payload: unknown }) => void
	): Promise<Unlisten>;
	readonly os?: { readonly platform?: string };
}

declare global {
	interface Window {
		__KESTRO_BRIDGE__?: InjectedBridge;
	}
}

let override: Transport | null = null;

// Replaces the channel (tests); null returns to the injected bridge.
export function setTransport(transport: Transport | null): void {
	override = transport;
}

function overInjected(bridge: InjectedBridge): Transport {
	return {
		invoke: (command, args) => bridge.invoke(command, args),
		listen: (event, handler) => bridge.listen(event, (message) => handler(message?.payload)),
		platform: bridge.os?.platform
	};
}

export function transport(): Transport {
	if (override) return override;
	const injected = typeof window === 'undefined' ? undefined : window.__KESTRO_BRIDGE__;
	if (!injected) throw new Error('The application bridge is not available');
	return overInjected(injected);
}
