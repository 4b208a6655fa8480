/** The product name as a word-mark, its second part in the brand gradient. */
export function Wordmark({ className }: { className: string }) {
  return (
    <div className={className}>
      <span>Marav</span>
      <span className="brand-gradient-text">elkin</span>
    </div>
  );
}
