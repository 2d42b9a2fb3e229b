// The log-out routine of the application frame.
import { goto } from '$app/navigation';
import { commands } from './bridge/commands';

export async function logOut(): Promise<void> {
	try {
		const result = await commands.logout();
		if (result.status === 'error') {
			console.error('Logout failure:', result.error);
			return;
		}
		console.log('Logged out successfully');
		await goto('/login/');
	} catch (failure) {
		console.error('Logout failure:', failure);
	}
}
