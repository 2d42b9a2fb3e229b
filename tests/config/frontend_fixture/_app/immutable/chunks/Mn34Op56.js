export function mount(target) { target.textContent = "Kestro is running"; return target; }
