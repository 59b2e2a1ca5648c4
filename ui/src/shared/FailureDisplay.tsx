// Shows a failure text: the Apple RAW decode failure as a warning card with its details folded away,
// anything else in an error box.

export function isAppleRawUnavailable(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    lower.includes('apple raw helper failed') &&
    lower.includes('probefailed') &&
    (lower.includes('produced no output image') || lower.includes('defaultoutputimageavailable=false'))
  );
}

export function FailureDisplay({ text }: { text: string }) {
  if (isAppleRawUnavailable(text)) {
    return (
      <div className="card card-warning" role="alert">
        <p>
          <strong>Apple RAW could not decode this file on this Mac.</strong>
        </p>
        <p>
          This Mac's Apple RAW support appears unavailable for the selected RAW file. Try macOS Software Update on a
          current Apple Silicon Mac, or use the Glintrove compatibility build on Macs where Apple RAW is unavailable.
        </p>
        <details>
          <summary>Support details</summary>
          <pre className="mono">{text}</pre>
        </details>
      </div>
    );
  }
  return (
    <div className="card card-error" role="alert">
      {text}
    </div>
  );
}
