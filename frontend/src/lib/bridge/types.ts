// Records the application's commands answer (field names as the application writes them).

export type CommandResult<T> = { status: 'ok'; data: T } | { status: 'error'; error: string };

export type GetLoginStateCommandResult =
	| 'LoggedOut'
	| { LoggedIn: { user_id: string; user_email: string; expires_at: string } };

export type MountState =
	| 'Unmounted'
	| 'Mounting'
	| { Mounted: { mount_path: string; mounted_at: string } }
	| { Error: { message: string } };

export type SyncStatusState =
	| 'Offline'
	| 'Paused'
	| 'Connected'
	| {
			Syncing: {
				processing_count: number;
				uploading_count: number;
				total_chunks: number;
				completed_chunks: number;
			};
	  }
	| { BillingError: unknown };

export interface UpdateInfo {
	version: string;
	body: string | null;
	date: string | null;
}

// The outcome of the last update check that ended: the update it offered, or its error.
export interface UpdateCheckState {
	update: UpdateInfo | null;
	error: string | null;
}

export interface BillingError {
	kind: string;
	message: string;
}

export interface CreditUsage {
	credits_used: number;
	free_credit_allowance: number;
	usage_percentage: number;
	over_free_allowance: boolean;
}

export interface OrgInfo {
	org_id: string;
	domain: string;
	name: string;
	description: string | null;
	logo: string | null;
	plan: string | null;
	user_permission: string | null;
	homepage: string | null;
	paused: boolean;
	suspended: boolean | null;
	locked: boolean | null;
	closed: boolean | null;
	subscriber_cancel: boolean | null;
	billing_error: BillingError | null;
	credit_usage: CreditUsage | null;
}

export interface OverLimitOrg {
	org_id: string;
	org_name: string;
	credits_used: number;
	free_credit_allowance: number;
	days_remaining: number | null;
}

export interface TransferHistoryEntry {
	id: number;
	direction: string;
	status: string;
	file_name: string;
	file_size: number;
	workspace_id: string | null;
	share_id: string | null;
	error_message: string | null;
	created_at: string;
	operation_type: string | null;
	old_file_name: string | null;
}

export interface ContainerTransferGroup {
	container_id: string;
	container_name: string;
	entries: TransferHistoryEntry[];
}

export interface OrgTransferGroup {
	org_id: string;
	org_name: string;
	workspaces: ContainerTransferGroup[];
	shares: ContainerTransferGroup[];
}

export interface TransferActivityResponse {
	orgs: OrgTransferGroup[];
	shared_with_me: ContainerTransferGroup[];
}

export interface EventEntry {
	event_id?: string | null;
	name?: string | null;
	filename?: string | null;
	category?: string | null;
	subcategory?: string | null;
	calling_user_name?: string | null;
	created?: string | null;
	workspace_id?: string | null;
	share_id?: string | null;
	[field: string]: unknown;
}

export interface ContainerActivityGroup {
	container_id: string;
	container_name: string;
	entries: EventEntry[];
}

export interface OrgActivityGroup {
	org_id: string;
	org_name: string;
	workspaces: ContainerActivityGroup[];
	shares: ContainerActivityGroup[];
}

export interface ActivityResponse {
	orgs: OrgActivityGroup[];
	other: EventEntry[];
}
