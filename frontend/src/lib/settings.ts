// The frontend's own keys of the settings store "settings.json", beside the application's keys
// ("log_level", "autostart_initialized"), which the frontend never touches. Every read loads
// the store and gets the key (the default when missing); every write loads, sets and saves.
import { SETTINGS_STORE, store } from './bridge/plugins';

export type ThemePreference = 'light' | 'dark' | 'system';

export const THEME_KEY = 'theme';
export const SIDEBAR_OPEN_KEY = 'sidebar-open';

export async function readSetting<T>(key: string, fallback: T): Promise<T> {
	await store.load(SETTINGS_STORE);
	const value = await store.get<T>(SETTINGS_STORE, key);
	return value === undefined ? fallback : value;
}

export async function writeSetting(key: string, value: unknown): Promise<void> {
	await store.load(SETTINGS_STORE);
	await store.set(SETTINGS_STORE, key, value);
	await store.save(SETTINGS_STORE);
}

export function asThemePreference(value: unknown): ThemePreference {
	return value === 'light' || value === 'dark' ? value : 'system';
}

// A failed read answers "system".
export async function readThemePreference(): Promise<ThemePreference> {
	try {
		return asThemePreference(await readSetting<unknown>(THEME_KEY, 'system'));
	} catch {
		return 'system';
	}
}

// A failed read answers false.
export async function readSidebarOpen(): Promise<boolean> {
	try {
		return (await readSetting<unknown>(SIDEBAR_OPEN_KEY, false)) === true;
	} catch {
		return false;
	}
}

// Store writes are not checked: a failure is only written to the console.
export function storeSetting(key: string, value: unknown): void {
	writeSetting(key, value).catch((error) => console.error(`Failed to save ${key}:`, error));
}
