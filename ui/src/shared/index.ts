// Constants and helpers shared by the page's components.
export * from "./settings";
export * from "./environments";
export * from "./states";
export * from "./audit";
export * from "./highlight";
export * from "./groups";
export * from "./fuzzy";
export * from "./bytes";
export * from "./forms";
