// The shell plugins the page calls: the key-value store, launch at login, the URL opener and
// the OS information.
import { transport } from './transport';

export const SETTINGS_STORE = 'settings.json';

export const store = {
	async load(path: string): Promise<void> {
		await transport().invoke('plugin:store|load', { path });
	},
	// The value, or undefined when the key is missing.
	async get<T>(path: string, key: string): Promise<T | undefined> {
		const value = await transport().invoke('plugin:store|get', { path, key });
		return value === null ? undefined : (value as T);
	},
	async set(path: string, key: string, value: unknown): Promise<void> {
		await transport().invoke('plugin:store|set', { path, key, value });
	},
	async save(path: string): Promise<void> {
		await transport().invoke('plugin:store|save', { path });
	}
};

export const autostart = {
	isEnabled: () => transport().invoke('plugin:autostart|is_enabled', {}) as Promise<boolean>,
	enable: () => transport().invoke('plugin:autostart|enable', {}) as Promise<void>,
	disable: () => transport().invoke('plugin:autostart|disable', {}) as Promise<void>
};

export function openUrl(url: string): Promise<unknown> {
	return transport().invoke('plugin:opener|open_url', { url });
}

// The platform name, read at once without a call ("linux" on this build).
export function platform(): string {
	try {
		return transport().platform ?? 'linux';
	} catch {
		return 'linux';
	}
}

// Whether the application has a File Provider domain (the branch written for macOS); this
// build has one on Linux too.
export function hasFileProvider(): boolean {
	const name = platform();
	return name === 'macos' || name === 'linux';
}
