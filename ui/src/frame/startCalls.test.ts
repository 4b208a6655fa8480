import { describe, expect, it } from "vitest";
import { makeApi } from "../api";
import type { Channel } from "../api/channel";
import type { TransferJob } from "../files/files";
import { makeStartCalls } from "./startCalls";

describe("start calls made before the frame renders", () => {
  it("are made in the frame's order, and the transfer watch's messages wait for the frame in order", async () => {
    const cmds: string[] = [];
    let watch: Channel<TransferJob> | null = null;
    const api = makeApi(async (cmd, args) => {
      cmds.push(cmd);
      if (cmd === "transfer_watch") watch = args.onEvent as Channel<TransferJob>;
      return null as never;
    });
    const calls = makeStartCalls(api);
    expect(cmds).toEqual(["transfer_list", "profile_list", "shell_list", "app_info", "settings_get", "transfer_watch", "approval_policy"]);
    const job = (id: string) => ({ id }) as unknown as TransferJob;
    watch!.deliver(0, job("a"));
    watch!.deliver(1, job("b"));
    const seen: string[] = [];
    let gone = 0;
    calls.take((j) => seen.push(j.id), () => (gone += 1));
    expect(seen).toEqual(["a", "b"]);
    watch!.deliver(2, job("c"));
    expect(seen).toEqual(["a", "b", "c"]);
    expect(gone).toBe(0);
    watch!.gone();
    expect(gone).toBe(1);
  });

  it("report a connection that ended before the frame took them over when it does", () => {
    const api = makeApi(() => new Promise(() => undefined));
    const calls = makeStartCalls(api);
    calls.watch.gone();
    let gone = 0;
    calls.take(() => undefined, () => (gone += 1));
    expect(gone).toBe(1);
  });
});
