// A single-page application: every screen renders in the webview, none on a server.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';
