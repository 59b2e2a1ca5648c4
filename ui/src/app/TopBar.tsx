import { memo } from 'react';

export const TopBar = memo(function TopBar({ onAbout }: { onAbout: () => void }) {
  return (
    <header className="top-bar">
      <div className="top-bar-title">
        <p className="overline">Glintrove</p>
        <h1>Batch processing for RAW + JPEG pairs</h1>
      </div>
      <button type="button" className="button" onClick={onAbout}>
        About
      </button>
    </header>
  );
});
