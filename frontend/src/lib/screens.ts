// Pure rules of the signed-in screens: status lines, mount texts, credit bars, roles and event
// descriptions.
import type { EventEntry, MountState, SyncStatusState } from './bridge/types';

// "processing 1 file", "uploading 3 files".
export function countLine(verb: string, count: number): string {
	return `${verb} ${count} file${count === 1 ? '' : 's'}`;
}

export function syncingCounts(status: SyncStatusState | null) {
	if (status && typeof status === 'object' && 'Syncing' in status) return status.Syncing;
	return null;
}

export function mountedPath(state: MountState | null | undefined): string | null {
	if (state && typeof state === 'object' && 'Mounted' in state) return state.Mounted.mount_path;
	return null;
}

export function mountError(state: MountState | null | undefined): string | null {
	if (state && typeof state === 'object' && 'Error' in state) return state.Error.message;
	return null;
}

// The status text of a mount state; with a File Provider domain the mounted text names no path.
export function mountStatusText(state: MountState | null | undefined, fileProvider: boolean): string {
	if (state === 'Unmounted') return 'Not mounted';
	if (state === 'Mounting') return 'Mounting...';
	const path = mountedPath(state);
	if (path !== null) return fileProvider ? 'Mounted' : `Mounted at ${path}`;
	const error = mountError(state);
	if (error !== null) return `Error: ${error}`;
	return 'Unknown';
}

// What the screens call the program that shows the domain's folder: Finder on macOS, the
// desktop's file manager elsewhere. With an initial capital it starts a sentence.
export function fileManagerName(platformName: string, initial = false): string {
	if (platformName === 'macos') return 'Finder';
	return initial ? 'The file manager' : 'the file manager';
}

// A failed update check in words a person reads, for the line under "The update check
// failed.": the transport's or the updater's text is matched by what it says; any other text
// is shown as it stands.
export function updateFailureReason(error: string): string {
	const text = error.toLowerCase();
	const rules: [RegExp, string][] = [
		[/connection refused/, 'The update server refused the connection.'],
		[/could not resolve|failed to lookup|dns error|name or service not known/, "The update server's address could not be found."],
		[/timed out|timeout/, 'The update server did not answer in time.'],
		[/certificate|ssl|tls/, 'The secure connection to the update server could not be made.'],
		[/network is unreachable|no route to host|connection reset|tcp connect/, 'The update server could not be reached.'],
		[/signature/, "The update's signature could not be verified."],
		[/failed with status/, 'The update server answered with an error.'],
		[/manifest/, "The update server's answer could not be read."],
		[/updater not available/, 'Updates are not set up in this build.']
	];
	for (const [pattern, reason] of rules) {
		if (pattern.test(text)) return reason;
	}
	return error;
}

// The credit bar's colour band and fill.
export function creditBar(usagePercentage: number | null | undefined): {
	tone: 'destructive' | 'warning' | 'primary';
	width: number;
} {
	const value = typeof usagePercentage === 'number' && Number.isFinite(usagePercentage) ? usagePercentage : 0;
	const tone = value > 90 ? 'destructive' : value > 70 ? 'warning' : 'primary';
	return { tone, width: Math.max(0, Math.min(value, 100)) };
}

// "134.2% used"; a missing percentage reads "N/A".
export function usageText(usagePercentage: number | null | undefined): string {
	if (typeof usagePercentage !== 'number' || !Number.isFinite(usagePercentage)) return 'N/A';
	return `${usagePercentage.toFixed(1)}% used`;
}

// A number with the locale's digit grouping.
export function grouped(value: number | null | undefined, locale?: string): string {
	if (typeof value !== 'number' || !Number.isFinite(value)) return 'N/A';
	return value.toLocaleString(locale);
}

// The role with its first letter in upper case; "N/A" when absent or empty.
export function roleText(permission: string | null | undefined): string {
	if (!permission) return 'N/A';
	return permission.charAt(0).toUpperCase() + permission.slice(1);
}

// The plan; "N/A" only when absent (an empty plan shows empty).
export function planText(plan: string | null | undefined): string {
	return plan === null || plan === undefined ? 'N/A' : plan;
}

export function isAdmin(permission: string | null | undefined): boolean {
	return permission === 'owner' || permission === 'admin';
}

export function initial(name: string): string {
	return name.charAt(0).toUpperCase();
}

const EVENT_DESCRIPTIONS: Record<string, string> = {
	file_created: 'uploaded',
	file_uploaded: 'uploaded',
	file_modified: 'modified',
	file_updated: 'updated',
	file_deleted: 'deleted',
	file_moved: 'moved',
	file_renamed: 'renamed',
	file_downloaded: 'downloaded',
	file_viewed: 'viewed',
	file_locked: 'locked',
	file_unlocked: 'unlocked',
	folder_created: 'created folder',
	folder_deleted: 'deleted folder',
	folder_renamed: 'renamed folder',
	folder_moved: 'moved folder',
	workspace_created: 'created workspace',
	workspace_deleted: 'deleted workspace',
	workspace_updated: 'updated workspace',
	workspace_member_added: 'member added to workspace',
	workspace_member_removed: 'member removed from workspace',
	share_created: 'created share',
	share_deleted: 'deleted share',
	share_updated: 'updated share',
	share_member_added: 'member added to share',
	share_member_removed: 'member removed from share'
};

export const EVENT_KINDS = Object.keys(EVENT_DESCRIPTIONS);

// The description of an event: its kind through the table (an unknown kind with its
// underscores as spaces), then the file name in double quotation marks when there is one.
export function describeEvent(entry: Pick<EventEntry, 'name' | 'filename'>): string {
	const kind = entry.name ?? '';
	const base = Object.hasOwn(EVENT_DESCRIPTIONS, kind)
		? EVENT_DESCRIPTIONS[kind]
		: kind.replaceAll('_', ' ');
	return entry.filename ? `${base} "${entry.filename}"` : base;
}

export function categoryTone(category: string | null | undefined): string {
	switch (category) {
		case 'storage':
			return 'bg-primary/15 text-primary';
		case 'member':
			return 'bg-success/20 text-green-700 dark:text-green-300';
		case 'admin':
			return 'bg-warning/30 text-yellow-800 dark:text-yellow-200';
		default:
			return 'bg-muted text-muted-foreground';
	}
}

// The container to reveal for an event: its workspace, else its share.
export function eventContainer(entry: EventEntry): { type: 'workspace' | 'share'; id: string } | null {
	if (entry.workspace_id) return { type: 'workspace', id: entry.workspace_id };
	if (entry.share_id) return { type: 'share', id: entry.share_id };
	return null;
}

export function statusBadge(status: string): { text: string; tone: string } {
	switch (status) {
		case 'completed':
			return { text: status, tone: 'bg-green-500/15 text-green-700 dark:text-green-300' };
		case 'failed':
			return { text: status, tone: 'bg-red-500/15 text-red-700 dark:text-red-300' };
		case 'in_progress':
			return { text: 'in progress', tone: 'bg-blue-500/15 text-blue-700 dark:text-blue-300' };
		default:
			return { text: status, tone: 'bg-muted text-muted-foreground' };
	}
}

// Whether a refused completion of the browser sign-in has used up the pending sign-in, so that
// no later link can complete it and the sign-in has to start again. The application takes the
// pending sign-in once it has read a callback's code and state (or a bare code), whatever
// follows; only the refusals of a text it could not use as a callback come before that.
export function signInMustStartAgain(error: string): boolean {
	const kept = [
		'Failed to parse callback URL: ',
		'Authorization denied: ',
		"Missing 'code' parameter in callback URL",
		"Missing 'state' parameter in callback URL",
		'Authorization code is empty'
	];
	return !kept.some((text) => error.startsWith(text));
}

// The word for a log level, the same on every screen: "Debug" for "debug", "Normal" for every
// other level (the standard one is "info"), "Unknown" while none is known.
export function logLevelWord(level: string): string {
	if (level === '') return 'Unknown';
	return level === 'debug' ? 'Debug' : 'Normal';
}
