// Named events the application pushes to the page.
import { transport, type Unlisten } from './transport';

export type EventName =
	| 'sync-status-changed'
	| 'sync-complete'
	| 'auth-expired'
	| 'transfer-history-changed'
	| 'credit-usage-changed'
	| 'token-refresh-failing'
	| 'auth-complete'
	| 'auth-error'
	| 'update-available';

// Subscribes `handler` to `event`; the answer stops listening.
export async function listen<T = unknown>(
	event: EventName,
	handler: (payload: T) => void
): Promise<Unlisten> {
	return await transport().listen(event, (payload) => handler(payload as T));
}

// Subscribes for as long as a screen is shown: the answer stops listening, also when the
// screen is left before the subscription was made.
export function subscribe<T = unknown>(
	event: EventName,
	handler: (payload: T) => void
): Unlisten {
	let stop: Unlisten | null = null;
	let left = false;
	listen<T>(event, handler).then(
		(unlisten) => {
			if (left) unlisten();
			else stop = unlisten;
		},
		(error) => console.error(`Failed to listen to ${event}:`, error)
	);
	return () => {
		left = true;
		stop?.();
		stop = null;
	};
}
