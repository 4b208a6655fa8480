import { describe, expect, it } from "vitest";
import { badgeTextColour, environmentClass, environmentOptions, isProductionLike } from "./environments";

const def = (label: string, productionLike: boolean) => ({ label, productionLike });

describe("environment rules", () => {
  it.each([
    ["PROD", [], true],
    ["DR", [], true],
    ["prod", [], false],
    ["UAT", [], false],
    ["UAT", [def("UAT", true)], true],
    ["PROD", [def("PROD", false)], false],
    ["", [def("", true)], false],
  ])("%s with %j is production-like: %s", (label, defs, result) => {
    expect(isProductionLike(label, defs)).toBe(result);
  });

  it("lists default labels first, then custom ones", () => {
    expect(environmentOptions([def("PROD", true), def("OPS", false)])).toEqual(["PROD", "DR", "UAT", "SIT", "TEST", "DEV", "OPS"]);
    expect(environmentClass("UAT")).toBe("env-uat");
    expect(environmentClass("OPS")).toBe("env-custom");
  });

  it.each([
    ["#ffffff", "#0a0a0a"],
    ["#000000", "#ffffff"],
    ["red", "#ffffff"],
    ["#FACC15", "#0a0a0a"],
  ])("badge text on %s is %s", (colour, text) => {
    expect(badgeTextColour(colour)).toBe(text);
  });
});
