// The colour theme: the stored preference, whether the document is dark, and the toggle's
// cycle.
import type { ThemePreference } from './settings';

export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function isDark(preference: ThemePreference, systemPrefersDark: boolean): boolean {
	return preference === 'dark' || (preference === 'system' && systemPrefersDark);
}

export const THEME_TOGGLE: Record<ThemePreference, { label: string; next: ThemePreference }> = {
	system: { label: 'Theme: Auto', next: 'light' },
	light: { label: 'Theme: Light', next: 'dark' },
	dark: { label: 'Theme: Dark', next: 'system' }
};

// Sets or clears the class "dark" on the root element.
export function applyTheme(preference: ThemePreference): void {
	const prefersDark = window.matchMedia(DARK_QUERY).matches;
	document.documentElement.classList.toggle('dark', isDark(preference, prefersDark));
}
