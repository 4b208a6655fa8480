// Settings, profile and workspace commands through the bridge, from the page in Chromium.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync, truncateSync } from "node:fs";
import { join } from "node:path";
import { withCore, withPage, withKeyring, openPage } from "../harness.mjs";

const draft = (over = {}) => ({
  name: "web-1",
  host: "10.0.0.5",
  port: 22,
  username: "ops",
  auth: { kind: "password" },
  environment: "PROD",
  ...over,
});

test("settings are sanitised, kept and refused with the argument's name", () =>
  withCore((core) =>
    withPage(core, async (page) => {
      const call = await openPage(core, page);
      const set = await call("settings_set", { settings: { theme: "light", terminal: { fontSize: 99 } } });
      assert.equal(set.ok, true);
      assert.equal(set.value.theme, "light");
      assert.equal(set.value.terminal.fontSize, 32);
      assert.deepEqual(Object.keys(set.value), ["theme", "terminal", "transfer", "logging", "connection", "keybindings", "environments", "snippets", "highlights", "updates"]);
      const got = await call("settings_get");
      assert.deepEqual(got.value, set.value);

      assert.deepEqual(await call("settings_set", {}), { ok: false, error: "command settings_set missing required key settings" });
      const bad = await call("settings_set", { settings: 7 });
      assert.equal(bad.ok, false);
      assert.equal(bad.error, "invalid args `settings` for command `settings_set`: invalid type, expected struct AppSettings");
      // Nothing changed by the refused calls.
      assert.deepEqual((await call("settings_get")).value, set.value);
    }),
  ));

test("a profile's password goes to the keyring, never into the database or the log", () =>
  withKeyring((keyring) =>
    withCore(
      (core) =>
        withPage(core, async (page) => {
          const call = await openPage(core, page);
          const password = `pw-${process.pid}-${Date.now()}-Zq9`;
          const saved = await call("profile_save", { draft: draft(), secret: { action: "replace", secret: password } });
          assert.equal(saved.ok, true, JSON.stringify(saved));
          const id = saved.value.id;
          assert.equal(saved.value.credentialRef, `profile/${id}`);
          const inKeyring = execFileSync("secret-tool", ["lookup", "service", "Maravelkin", "user", `profile/${id}`], {
            env: { ...process.env, ...keyring.env },
          }).toString();
          assert.equal(inKeyring, password);

          const list = await call("profile_list");
          assert.deepEqual(list.value.map((p) => p.id), [id]);

          // Refusals: agent with a secret, an empty secret, a broken field, an unknown id.
          const cases = [
            [{ draft: draft({ auth: { kind: "agent" } }), secret: { action: "replace", secret: "x" } }, { code: "INVALID_ARGUMENT", message: "agent authentication does not use a stored secret" }],
            [{ draft: draft(), secret: { action: "replace", secret: "" } }, { code: "INVALID_ARGUMENT", message: "secret must not be empty" }],
            [{ draft: draft({ id: "0b7c8a52-3f3c-4d7e-9a4b-5c6d7e8f9a0b" }), secret: { action: "keep" } }, { code: "NOT_FOUND", message: "record not found" }],
          ];
          for (const [args, error] of cases) assert.deepEqual(await call("profile_save", args), { ok: false, error });
          const invalid = await call("profile_save", { draft: draft({ host: "" }), secret: { action: "keep" } });
          assert.equal(invalid.error.code, "VALIDATION");
          assert.equal(invalid.error.field, "host");
          assert.deepEqual(await call("profile_save", { draft: draft() }), { ok: false, error: "command profile_save missing required key secret" });

          // Switching to a key file with "keep" drops the stored password.
          const moved = await call("profile_save", { draft: draft({ id, auth: { kind: "publicKey", keyPath: "~/.ssh/id_ed25519" } }), secret: { action: "keep" } });
          assert.equal(moved.value.credentialRef ?? null, null);
          assert.throws(() =>
            execFileSync("secret-tool", ["lookup", "service", "Maravelkin", "user", `profile/${id}`], { env: { ...process.env, ...keyring.env }, stdio: "pipe" }),
          );

          assert.deepEqual(await call("profile_delete", { profileId: id }), { ok: true, value: null });
          assert.deepEqual(await call("profile_delete", { profileId: id }), { ok: false, error: { code: "NOT_FOUND", message: "record not found" } });

          const db = readFileSync(join(core.dataDir, "maravelkin.db"));
          assert.equal(db.indexOf(password), -1);
          for (const f of ["maravelkin.db-wal", "maravelkin.db-journal"]) {
            try {
              assert.equal(readFileSync(join(core.dataDir, f)).indexOf(password), -1);
            } catch (e) {
              if (e.code !== "ENOENT") throw e;
            }
          }
          const log = core.log();
          assert.equal(log.includes(password), false);
          assert.match(log, /call command=profile_save id=\d+ duration_ms=[\d.]+ result=ok/);
          assert.equal(log.includes(core.token), false);
        }),
      { env: keyring.env },
    ),
  ));

test("an edit with keep leaves the secret and the untouched fields, and a delete takes the secret out of the keyring", () =>
  withKeyring((keyring) =>
    withCore(
      (core) =>
        withPage(core, async (page) => {
          const call = await openPage(core, page);
          const lookup = (id) => {
            try {
              return execFileSync("secret-tool", ["lookup", "service", "Maravelkin", "user", `profile/${id}`], {
                env: { ...process.env, ...keyring.env },
                stdio: "pipe",
              }).toString();
            } catch {
              return null;
            }
          };
          const jump = await call("profile_save", { draft: draft({ name: "bastion" }), secret: { action: "keep" } });
          const full = draft({ tags: ["edge", "db"], jumpProfileId: jump.value.id, downloadDir: "/tmp/dl", logSession: true, autoReconnect: true, favorite: true, notes: "n" });
          const saved = await call("profile_save", { draft: full, secret: { action: "replace", secret: "first-secret" } });
          assert.equal(saved.ok, true, JSON.stringify(saved));
          const id = saved.value.id;

          const renamed = await call("profile_save", { draft: { ...full, id, name: "web-2" }, secret: { action: "keep" } });
          assert.equal(renamed.ok, true, JSON.stringify(renamed));
          const { name, updatedAt, ...rest } = renamed.value;
          const { name: _n, updatedAt: _u, ...before } = saved.value;
          assert.equal(name, "web-2");
          assert.deepEqual(rest, before);
          assert.equal(lookup(id), "first-secret");

          // Replacing the secret keeps one entry under the key, the new one.
          await call("profile_save", { draft: { ...full, id }, secret: { action: "replace", secret: "second-secret" } });
          assert.equal(lookup(id), "second-secret");

          assert.deepEqual(await call("profile_delete", { profileId: id }), { ok: true, value: null });
          assert.equal(lookup(id), null);
          assert.deepEqual((await call("profile_list")).value.map((p) => p.id), [jump.value.id]);
        }),
      { env: keyring.env },
    ),
  ));

test("a workspace exported and imported again doubles the profiles and adds no list items", () =>
  withCore((core) =>
    withPage(core, async (page) => {
      const call = await openPage(core, page);
      const jump = await call("profile_save", { draft: draft({ name: "bastion", environment: "DEV" }), secret: { action: "keep" } });
      const web = await call("profile_save", { draft: draft({ jumpProfileId: jump.value.id }), secret: { action: "keep" } });
      assert.equal(web.ok, true, JSON.stringify(web));
      await call("settings_set", { settings: { snippets: [{ id: "s1", name: "uptime", command: "uptime" }] } });

      const file = join(core.dataHome, "ws.json");
      assert.deepEqual(await call("workspace_export", { path: `  ${file}  ` }), { ok: true, value: 2 });
      const doc = JSON.parse(readFileSync(file, "utf8"));
      assert.equal(doc.schema, "maravelkin.workspace/v1");
      assert.equal(JSON.stringify(doc).includes(jump.value.id), false);

      const summary = await call("workspace_import", { path: file });
      assert.deepEqual(summary, { ok: true, value: { profiles: 2, tunnels: 0, environments: 0, snippets: 0, highlights: 0 } });
      const all = (await call("profile_list")).value;
      assert.equal(all.length, 4);
      const copies = all.filter((p) => p.id !== jump.value.id && p.id !== web.value.id);
      const copyOfJump = copies.find((p) => p.name === "bastion");
      const copyOfWeb = copies.find((p) => p.name === "web-1");
      assert.equal(copyOfWeb.jumpProfileId, copyOfJump.id);

      const errors = [
        ["workspace_import", { path: "   " }, { code: "INVALID_ARGUMENT", message: "invalid local path" }],
        ["workspace_export", { path: "a\u0007b" }, { code: "INVALID_ARGUMENT", message: "invalid local path" }],
        // A relative path would land in the core's working folder, which nobody chose.
        ["workspace_export", { path: "ws.json" }, { code: "INVALID_ARGUMENT", message: "invalid local path" }],
        ["workspace_import", { path: join(core.dataHome, "missing.json") }, { code: "IO", message: "No such file or directory" }],
      ];
      for (const [cmd, args, error] of errors) assert.deepEqual(await call(cmd, args), { ok: false, error }, cmd);

      const notDoc = join(core.dataHome, "nodoc.json");
      writeFileSync(notDoc, JSON.stringify({ profiles: [] }));
      assert.deepEqual(await call("workspace_import", { path: notDoc }), { ok: false, error: { code: "INVALID_ARGUMENT", message: "not a valid workspace file: missing field `schema`" } });

      const big = join(core.dataHome, "big.json");
      writeFileSync(big, "");
      truncateSync(big, 10_485_761);
      assert.deepEqual(await call("workspace_import", { path: big }), { ok: false, error: { code: "INVALID_ARGUMENT", message: "the workspace file is too large" } });
    }),
  ));
