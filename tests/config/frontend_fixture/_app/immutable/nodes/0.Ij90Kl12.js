export const component = (target) => { target.dataset.route = "layout"; };
