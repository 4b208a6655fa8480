import { useEffect, useId, useState } from "react";
import { api, normaliseError } from "../api";
import { serialSummary } from "../frame/StatusBar";
import { readStorage, writeStorage } from "../frame/tabs";
import { Modal } from "./Modal";
import { SuggestInput } from "./SuggestInput";

export type Parity = "none" | "even" | "odd";
export type FlowControl = "none" | "software" | "hardware";

export interface SerialValues {
  port: string;
  baudRate: number;
  dataBits: number;
  parity: Parity;
  stopBits: number;
  flowControl: FlowControl;
}

export interface TelnetValues {
  host: string;
  /** NaN while the field holds no number. */
  port: number;
}

export interface SerialPortEntry {
  name: string;
  description: string;
}

export type ConnectResult = { kind: "serial"; serial: SerialValues } | { kind: "telnet"; telnet: TelnetValues };
export type ConnectTab = "serial" | "telnet";

export const QUICK_CONNECT_KEY = "maravelkin.quickConnect.v1";
export const SERIAL_DEFAULTS: SerialValues = Object.freeze({ port: "", baudRate: 9600, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" });
export const TELNET_DEFAULTS: TelnetValues = Object.freeze({ host: "", port: 23 });

const BAUD_RATES = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800];
const DATA_BITS = [8, 7, 6, 5];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Stored fields laid over the defaults one by one; a field of the wrong type keeps its default. */
function layOver<T extends object>(defaults: T, stored: unknown): T {
  const out: Record<string, unknown> = { ...(defaults as Record<string, unknown>) };
  if (!isObject(stored)) return out as T;
  for (const [k, v] of Object.entries(defaults)) if (k in stored && typeof stored[k] === typeof v) out[k] = stored[k];
  return out as T;
}

/** The values remembered from the last confirmation, or the defaults. */
export function readRemembered(text: string | null): { serial: SerialValues; telnet: TelnetValues } {
  let stored: unknown = null;
  try {
    stored = text === null ? null : JSON.parse(text);
  } catch {
    stored = null;
  }
  const o = isObject(stored) ? stored : {};
  return { serial: layOver(SERIAL_DEFAULTS, o.serial), telnet: layOver(TELNET_DEFAULTS, o.telnet) };
}

/** The first fault of a Telnet target, or null. */
export function telnetError(t: TelnetValues): string | null {
  const host = t.host.trim();
  if (host === "") return "Enter a host name or IP address.";
  if (/[\s@/]/.test(host) || host.length > 253) return "Enter only a host name or IP address.";
  if (!Number.isInteger(t.port) || t.port < 1 || t.port > 65535) return "The port must be between 1 and 65535.";
  return null;
}

const portText = (p: SerialPortEntry) => (p.description ? `${p.name} (${p.description})` : p.name);

export interface ConnectDialogProps {
  initialTab?: ConnectTab;
  onConnect: (r: ConnectResult) => void;
  onClose: () => void;
}

/** Collects a serial port with its line settings, or a Telnet host, for a new terminal tab. */
export function ConnectDialog({ initialTab = "serial", onConnect, onClose }: ConnectDialogProps) {
  const [opened] = useState(() => readRemembered(readStorage(QUICK_CONNECT_KEY)));
  const [tab, setTab] = useState<ConnectTab>(initialTab);
  const [serial, setSerial] = useState<SerialValues>(opened.serial);
  const [telnet, setTelnet] = useState<TelnetValues>(opened.telnet);
  const [ports, setPorts] = useState<SerialPortEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ids = useId();

  const listPorts = () => {
    api.listSerialPorts().then(
      (list: SerialPortEntry[]) => {
        setPorts(list);
        setSerial((s) => (s.port === "" && list.length > 0 ? { ...s, port: list[0].name } : s));
      },
      (e: unknown) => {
        setPorts([]);
        setError(normaliseError(e).message);
      },
    );
  };
  useEffect(listPorts, []);

  const remember = (value: { serial: SerialValues; telnet: TelnetValues }) => writeStorage(QUICK_CONNECT_KEY, JSON.stringify(value));

  const submit = () => {
    if (tab === "serial") {
      const port = serial.port.trim();
      if (port === "") return setError("Choose a serial port.");
      remember({ serial, telnet: opened.telnet });
      onConnect({ kind: "serial", serial: { ...serial, port } });
    } else {
      const fault = telnetError(telnet);
      if (fault !== null) return setError(fault);
      remember({ serial: opened.serial, telnet });
      onConnect({ kind: "telnet", telnet: { ...telnet, host: telnet.host.trim() } });
    }
  };

  const switchTab = (t: ConnectTab) => {
    setTab(t);
    setError(null);
  };
  const set = <K extends keyof SerialValues>(k: K, v: SerialValues[K]) => setSerial((s) => ({ ...s, [k]: v }));

  return (
    <Modal
      title="Connect"
      onClose={onClose}
      initialFocus={tab === "serial" ? `#${CSS.escape(ids)}port` : `#${CSS.escape(ids)}host`}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form={`${ids}form`} className="btn btn-primary">
            {tab === "serial" ? "Open port" : "Connect"}
          </button>
        </>
      }
    >
      <div className="modal-tabs" role="tablist">
        {(["serial", "telnet"] as const).map((t) => (
          <button key={t} type="button" role="tab" id={`${ids}tab-${t}`} aria-selected={tab === t} aria-controls={`${ids}panel-${t}`} onClick={() => switchTab(t)}>
            {t === "serial" ? "Serial (COM)" : "Telnet"}
          </button>
        ))}
      </div>
      {/* Both tabs' fields stay in the form (the one not shown keeps its room) and the message
          line keeps its room too, so the dialog keeps its height and place while the tabs are
          switched and messages come and go. */}
      <form
        id={`${ids}form`}
        className="modal-body tab-panels"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <div className="form-grid" role="tabpanel" id={`${ids}panel-serial`} aria-labelledby={`${ids}tab-serial`} hidden={tab !== "serial"}>
          <label htmlFor={`${ids}port`}>Port</label>
          <div className="form-row-inline">
            <SuggestInput
              id={`${ids}port`}
              className="input"
              spellCheck={false}
              suggestions={(ports ?? []).map((p) => ({ value: p.name, label: p.description }))}
              placeholder={ports !== null && ports.length === 0 ? "No ports found, e.g. COM3" : "COM3"}
              value={serial.port}
              onChange={(v) => set("port", v)}
            />
            <button type="button" className="btn btn-small" onClick={listPorts}>
              Refresh
            </button>
          </div>
          {ports !== null && ports.length > 0 && <p className="form-note">Found: {ports.map(portText).join(", ")}</p>}
          <label htmlFor={`${ids}baud`}>Speed (baud)</label>
          <select id={`${ids}baud`} className="input" value={serial.baudRate} onChange={(e) => set("baudRate", Number(e.target.value))}>
            {(BAUD_RATES.includes(serial.baudRate) ? BAUD_RATES : [serial.baudRate, ...BAUD_RATES]).map((b) => (
              <option key={b} value={b}>
                {b}
              </option>
            ))}
          </select>
          <label htmlFor={`${ids}bits`}>Data bits</label>
          <select id={`${ids}bits`} className="input" value={serial.dataBits} onChange={(e) => set("dataBits", Number(e.target.value))}>
            {DATA_BITS.map((b) => (
              <option key={b} value={b}>
                {b}
              </option>
            ))}
          </select>
          <label htmlFor={`${ids}parity`}>Parity</label>
          <select id={`${ids}parity`} className="input" value={serial.parity} onChange={(e) => set("parity", e.target.value as Parity)}>
            <option value="none">None</option>
            <option value="even">Even</option>
            <option value="odd">Odd</option>
          </select>
          <label htmlFor={`${ids}stop`}>Stop bits</label>
          <select id={`${ids}stop`} className="input" value={serial.stopBits} onChange={(e) => set("stopBits", Number(e.target.value))}>
            <option value={1}>1</option>
            <option value={2}>2</option>
          </select>
          <label htmlFor={`${ids}flow`}>Flow control</label>
          <select id={`${ids}flow`} className="input" value={serial.flowControl} onChange={(e) => set("flowControl", e.target.value as FlowControl)}>
            <option value="none">None</option>
            <option value="software">XON/XOFF (software)</option>
            <option value="hardware">RTS/CTS (hardware)</option>
          </select>
          <p className="form-note">Opens {serialSummary(serial)} in a new tab.</p>
        </div>
        <div className="form-grid" role="tabpanel" id={`${ids}panel-telnet`} aria-labelledby={`${ids}tab-telnet`} hidden={tab !== "telnet"}>
          <label htmlFor={`${ids}host`}>Host</label>
          <input
            id={`${ids}host`}
            className="input"
            spellCheck={false}
            placeholder="switch-01.example.internal or 192.168.1.20"
            value={telnet.host}
            onChange={(e) => setTelnet((t) => ({ ...t, host: e.target.value }))}
          />
          <label htmlFor={`${ids}tport`}>Port</label>
          <input
            id={`${ids}tport`}
            className="input port-input"
            type="number"
            min={1}
            max={65535}
            value={Number.isNaN(telnet.port) ? "" : telnet.port}
            onChange={(e) => setTelnet((t) => ({ ...t, port: e.target.value === "" ? Number.NaN : Number(e.target.value) }))}
          />
          <p className="form-note warn">
            Telnet sends everything, including passwords, unencrypted. Use it only for devices without SSH, on a trusted network.
          </p>
        </div>
        <div className="form-status">
          {error !== null && (
            <p className="field-error" role="alert">
              {error}
            </p>
          )}
        </div>
      </form>
    </Modal>
  );
}
