// Pure helpers the screens share: failure texts, day grouping, time and size labels.

// A failure as the screens show it: a script error by its message, anything else as text.
export function failureText(failure: unknown): string {
	if (failure instanceof Error) return failure.message;
	if (typeof failure === 'string') return failure;
	try {
		return JSON.stringify(failure);
	} catch {
		return String(failure);
	}
}

export interface DayGroup<T> {
	label: string;
	dateKey: string;
	entries: T[];
}

function localMidnight(date: Date): number {
	return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

// "Today", "Yesterday", or the US English date ("Mar 5, 2026") of a "YYYY-MM-DD" key taken as
// local midnight.
export function dayLabel(dateKey: string, now: Date = new Date()): string {
	const [year, month, day] = dateKey.split('-').map((part) => Number.parseInt(part, 10));
	const date = new Date(year, (month || 1) - 1, day || 1);
	if (Number.isNaN(date.getTime())) return dateKey;
	const today = localMidnight(now);
	const yesterday = localMidnight(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
	const key = date.getTime();
	if (key === today) return 'Today';
	if (key === yesterday) return 'Yesterday';
	return date.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

// Groups entries by the first ten characters of their time text (the stored UTC date), in
// the order the keys first occur; entries keep their order inside a group. Entries without a
// time text are left out.
export function groupByDay<T>(
	entries: T[],
	time: (entry: T) => string | null | undefined,
	now: Date = new Date()
): DayGroup<T>[] {
	const groups: DayGroup<T>[] = [];
	const byKey = new Map<string, DayGroup<T>>();
	for (const entry of entries) {
		const text = time(entry);
		if (!text) continue;
		const dateKey = text.slice(0, 10);
		let group = byKey.get(dateKey);
		if (!group) {
			group = { label: dayLabel(dateKey, now), dateKey, entries: [] };
			byKey.set(dateKey, group);
			groups.push(group);
		}
		group.entries.push(entry);
	}
	return groups;
}

// The local time in US English ("9:05 AM"); empty when the text is no date-time.
export function timeLabel(text: string | null | undefined): string {
	if (!text) return '';
	const date = new Date(text);
	if (Number.isNaN(date.getTime())) return '';
	return date.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', hour12: true });
}

// Sizes in decimal units, as the desktop's file manager shows them: 2,000,000 bytes read
// "2.0 MB" there and here.
export function sizeLabel(bytes: number): string {
	if (bytes < 1000) return `${bytes} B`;
	const units = ['KB', 'MB', 'GB'];
	let value = bytes / 1000;
	let unit = 0;
	// A value that rounds to 1000 reads in the next unit ("1.0 MB", not "1000.0 KB").
	while (unit < units.length - 1 && Number(value.toFixed(1)) >= 1000) {
		value /= 1000;
		unit += 1;
	}
	return `${value.toFixed(1)} ${units[unit]}`;
}

// A failure text the way a person reads it: where the text carries the HTTP client's report of
// a request that got no answer ("error sending request for url (...): dns error: ..."), a
// sentence that says so, with the whole text kept as the detail under it; any other text is
// shown as it stands, with no sentence.
export interface FailureWords {
	sentence: string | null;
	detail: string;
}

export function failureWords(text: string): FailureWords {
	if (!text.includes('error sending request for url (')) return { sentence: null, detail: text };
	let sentence = 'Kestro could not reach the service. Check the network connection and try again.';
	if (text.includes('): tls error')) {
		sentence = 'Kestro could not make a secure connection to the service. Try again later.';
	} else if (text.includes('): operation timed out')) {
		sentence = 'The service did not answer in time. Try again.';
	}
	return { sentence, detail: text };
}
