import { mount } from "../chunks/Mn34Op56.js";
export const start = () => mount(document.getElementById("app"));
start();
