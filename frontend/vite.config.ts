import adapter from '@sveltejs/adapter-static';
import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The build is driven by the native build (cmake/KestroFrontend.cmake), which passes:
//   KESTRO_FRONTEND_OUT      folder the built files go to (default "build")
//   KESTRO_WEB_APP_URL       the web application's base address, a setting of the build
// (Read through globalThis: the project carries no Node type definitions.)
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } })
	.process.env;
const out = env.KESTRO_FRONTEND_OUT || 'build';
const webAppUrl = env.KESTRO_WEB_APP_URL ?? '';

// A build without the web application address would open nothing from the frames.
const requireSettings: Plugin = {
	name: 'kestro-build-settings',
	apply: 'build',
	buildStart() {
		if (!/^https?:\/\//.test(webAppUrl)) {
			this.error('KESTRO_WEB_APP_URL must hold the web application address for a build');
		}
	}
};

export default defineConfig(() => {
	return {
		plugins: [
			requireSettings,
			tailwindcss(),
			sveltekit({
				adapter: adapter({
					pages: out,
					assets: out,
					fallback: 'index.html',
					precompress: false,
					strict: true
				})
			})
		],
		define: {
			__KESTRO_WEB_APP_URL__: JSON.stringify(webAppUrl)
		},
		test: {
			include: ['src/**/*.test.ts'],
			environment: 'node'
		}
	};
});
