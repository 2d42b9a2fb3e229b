export const nodes = [() => import("../nodes/0.Ij90Kl12.js")];
