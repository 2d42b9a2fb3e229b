// Calls `handler` each time the window comes back to the user (it gets the focus, or its page
// becomes visible again), so that a screen reads again what may have changed outside it
// meanwhile (the folder ejected in the file manager). The answer stops listening.
export function onWindowReturn(handler: () => void): () => void {
	const onFocus = () => handler();
	const onVisibility = () => {
		if (document.visibilityState === 'visible') handler();
	};
	window.addEventListener('focus', onFocus);
	document.addEventListener('visibilitychange', onVisibility);
	return () => {
		window.removeEventListener('focus', onFocus);
		document.removeEventListener('visibilitychange', onVisibility);
	};
}
