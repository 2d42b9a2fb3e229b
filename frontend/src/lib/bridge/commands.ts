// The application's commands, one asynchronous method each, named in camelCase after the
// command ("get_login_state" is `getLoginState`); argument keys are camelCase.
//
// Six methods answer the command's value and reject when it fails. Every other method answers
// a CommandResult and never rejects for a command error: an answer of the application's
// (its error text) becomes {status: "error"}; a fault inside the page (an Error object) is
// passed on as a rejection.
import { transport } from './transport';
import type {
	ActivityResponse,
	CommandResult,
	CreditUsage,
	GetLoginStateCommandResult,
	MountState,
	OrgInfo,
	OverLimitOrg,
	SyncStatusState,
	TransferActivityResponse,
	UpdateCheckState,
	UpdateInfo
} from './types';

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
	return transport().invoke(command, args) as Promise<T>;
}

export async function wrapped<T>(
	command: string,
	args: Record<string, unknown> = {}
): Promise<CommandResult<T>> {
	try {
		return { status: 'ok', data: await call<T>(command, args) };
	} catch (failure) {
		if (failure instanceof Error) throw failure;
		return { status: 'error', error: failure as string };
	}
}

export const commands = {
	getLoginState: () => call<GetLoginStateCommandResult>('get_login_state'),
	startLogin: () => wrapped<null>('start_login'),
	completeLogin: (callbackUrl: string) => wrapped<null>('complete_login', { callbackUrl }),
	logout: () => wrapped<null>('logout'),
	getMountState: () => call<MountState>('get_mount_state'),
	getMountPathPreference: () => call<string | null>('get_mount_path_preference'),
	selectMountPath: () => wrapped<string | null>('select_mount_path'),
	mountFilesystem: () => wrapped<null>('mount_filesystem'),
	unmountFilesystem: () => wrapped<null>('unmount_filesystem'),
	clearMountPathPreference: () => wrapped<null>('clear_mount_path_preference'),
	resetFileProviderDomain: () => wrapped<null>('reset_file_provider_domain'),
	getLogLevel: () => wrapped<string>('get_log_level'),
	setLogLevel: (level: string) => wrapped<null>('set_log_level', { level }),
	getLogDirectory: () => wrapped<string>('get_log_directory'),
	getHomeUrl: () => call<string>('get_home_url'),
	getOrgSettingsUrl: (domain: string) => call<string>('get_org_settings_url', { domain }),
	getGroupedActivityEvents: () => wrapped<ActivityResponse>('get_grouped_activity_events'),
	acknowledgeActivityEvent: (eventId: string) =>
		wrapped<null>('acknowledge_activity_event', { eventId }),
	triggerSync: () => wrapped<string>('trigger_sync'),
	getSyncStatus: () => wrapped<SyncStatusState>('get_sync_status'),
	pauseSync: () => wrapped<null>('pause_sync'),
	resumeSync: () => wrapped<null>('resume_sync'),
	cancelAllUploads: () => wrapped<null>('cancel_all_uploads'),
	openLocalFolder: (containerType: string, containerId: string, parentId: string) =>
		wrapped<string>('open_local_folder', { containerType, containerId, parentId }),
	revealPath: (path: string) => wrapped<null>('reveal_path', { path }),
	checkForUpdate: () => wrapped<UpdateInfo | null>('check_for_update'),
	getUpdateCheckState: () => wrapped<UpdateCheckState | null>('get_update_check_state'),
	installUpdate: () => wrapped<null>('install_update'),
	getCurrentVersion: () => call<string>('get_current_version'),
	getTransferActivity: () => wrapped<TransferActivityResponse>('get_transfer_activity'),
	getOrganizations: () => wrapped<OrgInfo[]>('get_organizations'),
	refreshOrgCredits: (orgId: string) => wrapped<CreditUsage | null>('refresh_org_credits', { orgId }),
	getOverLimitOrgs: () => wrapped<OverLimitOrg[]>('get_over_limit_orgs'),
	setOrgPaused: (orgId: string, paused: boolean) =>
		wrapped<null>('set_org_paused', { orgId, paused }),
	submitErrorReport: (description: string) =>
		wrapped<null>('submit_error_report', { description })
};
