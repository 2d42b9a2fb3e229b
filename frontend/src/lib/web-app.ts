// The web application's base address, a setting of the build (the address `getHomeUrl`
// answers, without its closing slash), and its host name.
export const WEB_APP_URL: string = __KESTRO_WEB_APP_URL__.replace(/\/+$/, '');

export function webAppHost(): string {
	try {
		return new URL(WEB_APP_URL).hostname;
	} catch {
		return WEB_APP_URL;
	}
}
