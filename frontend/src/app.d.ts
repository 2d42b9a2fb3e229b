// Globals of the page: the web application address compiled in by the build.
declare global {
	const __KESTRO_WEB_APP_URL__: string;
	namespace App {}
}

export {};
