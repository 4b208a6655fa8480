// The page's small line icons (16 px, stroked in the current text colour).
import type { ReactNode } from "react";

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg className="icon" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

export const PlusIcon = () => <Icon><path d="M8 3v10M3 8h10" /></Icon>;
export const PencilIcon = () => <Icon><path d="M3 13l1-3 7-7 2 2-7 7-3 1zM10 4l2 2" /></Icon>;
export const BinIcon = () => <Icon><path d="M3 4h10M6 4V2.5h4V4M4.5 4l.7 9h5.6l.7-9" /></Icon>;
export const ChevronIcon = () => <Icon><path d="M6 4l4 4-4 4" /></Icon>;
export const FolderIcon = () => <Icon><path d="M2 4.5h4l1.5 1.5H14v6.5H2z" /></Icon>;
export const StarIcon = () => <Icon><path d="M8 2l1.8 3.8 4.2.5-3.1 2.9.8 4.1L8 11.3 4.3 13.3l.8-4.1L2 6.3l4.2-.5z" /></Icon>;
export const SearchIcon = () => <Icon><circle cx="7" cy="7" r="4" /><path d="M10 10l3.5 3.5" /></Icon>;
export const SidebarIcon = () => <Icon><rect x="2" y="3" width="12" height="10" rx="1" /><path d="M6 3v10" /></Icon>;
export const SplitIcon = () => <Icon><rect x="2" y="3" width="12" height="10" rx="1" /><path d="M8 3v10" /></Icon>;
export const FilesIcon = () => <Icon><path d="M3 2.5h6l3 3v8H3z" /><path d="M9 2.5v3h3" /></Icon>;
export const TunnelIcon = () => <Icon><path d="M2 8h4M10 8h4M6 5.5h4v5H6z" /></Icon>;
export const SerialIcon = () => <Icon><rect x="2" y="5" width="12" height="6" rx="1" /><path d="M5 8h.01M8 8h.01M11 8h.01" /></Icon>;
export const MultiIcon = () => <Icon><rect x="2" y="2" width="5" height="5" /><rect x="9" y="2" width="5" height="5" /><rect x="2" y="9" width="5" height="5" /><rect x="9" y="9" width="5" height="5" /></Icon>;
export const RecordIcon = () => <Icon><circle cx="8" cy="8" r="5" /><circle cx="8" cy="8" r="2" /></Icon>;
export const AuditIcon = () => <Icon><path d="M4 2.5h8v11H4zM6 5.5h4M6 8h4M6 10.5h2" /></Icon>;
export const SnippetIcon = () => <Icon><path d="M5.5 4L2 8l3.5 4M10.5 4L14 8l-3.5 4" /></Icon>;
export const GearIcon = () => <Icon><circle cx="8" cy="8" r="2" /><path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4" /></Icon>;
export const TerminalIcon = () => <Icon><rect x="2" y="3" width="12" height="10" rx="1" /><path d="M4.5 6.5L6.5 8l-2 1.5M8 10h3" /></Icon>;
export const CloseIcon = () => <Icon><path d="M4 4l8 8M12 4l-8 8" /></Icon>;
export const ToolsIcon = () => <Icon><path d="M9.5 2.5a3 3 0 0 0-2.9 3.9L2.5 10.5l3 3 4.1-4.1a3 3 0 0 0 3.9-2.9l-1.8 1.3-2.2-.7-.7-2.2z" /></Icon>;
