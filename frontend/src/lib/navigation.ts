// The navigation entries of the application frame, in order.
import LayoutDashboard from 'lucide-svelte/icons/layout-dashboard';
import Building2 from 'lucide-svelte/icons/building-2';
import Activity from 'lucide-svelte/icons/activity';
import Settings from 'lucide-svelte/icons/settings';
import Wrench from 'lucide-svelte/icons/wrench';

export const NAVIGATION = [
	{ title: 'Dashboard', path: '/dashboard', icon: LayoutDashboard },
	{ title: 'Organizations', path: '/organizations', icon: Building2 },
	{ title: 'Sync Activity', path: '/sync-activity', icon: Activity },
	{ title: 'Settings', path: '/settings', icon: Settings },
	{ title: 'Troubleshooting', path: '/troubleshooting', icon: Wrench }
] as const;

// The title the header shows for a path: the entry's, or empty (as on "/activity").
export function headerTitle(path: string): string {
	const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
	return NAVIGATION.find((entry) => entry.path === trimmed)?.title ?? '';
}
