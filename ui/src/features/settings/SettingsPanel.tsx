// The middle panel: strength, export target, where outputs go and whether existing ones are skipped.
// The batch actions that end it are passed in as children.
import { memo, useId, type ReactNode } from 'react';
import type { OutputMode, StrengthConfig } from '../../api/types';
import type { ExportFlavor, SettingsState } from './model';
import { presetMatches, strengthReadout } from './strength';

export interface SettingsPanelProps {
  settings: SettingsState;
  strengthConfig: StrengthConfig | null;
  onStrengthChange: (value: number) => void;
  onFlavorChange: (flavor: ExportFlavor) => void;
  onModeChange: (mode: OutputMode) => void;
  onOutputFolderChange: (path: string) => void;
  onChooseOutputFolder: () => void;
  onSkipExistingChange: (value: boolean) => void;
  children?: ReactNode;
}

const FLAVORS: { flavor: ExportFlavor; label: string }[] = [
  { flavor: 'ultraHdr', label: 'Ultra HDR Master' },
  { flavor: 'webHdr', label: 'Web HDR' },
];

const MODES: { mode: OutputMode; label: string }[] = [
  { mode: 'separateFolder', label: 'Separate folder' },
  { mode: 'alongsideOriginals', label: 'Alongside originals' },
];

export const SettingsPanel = memo(function SettingsPanel(props: SettingsPanelProps) {
  const { settings, strengthConfig } = props;
  const id = useId();
  const strength = settings.strengths[settings.outputFlavor];
  const presets = strengthConfig?.presets ?? [];
  const readout = strengthReadout(strength, presets);

  return (
    <section className="panel settings-panel" aria-labelledby={`${id}-heading`}>
      <p className="kicker">Settings</p>
      <h2 id={`${id}-heading`}>Processing Settings</h2>

      <div className="group" role="group" aria-labelledby={`${id}-strength`}>
        <div className="strength-head">
          <label id={`${id}-strength`} htmlFor={`${id}-slider`} className="group-label">
            HDR strength
          </label>
          <p className="strength-readout">
            <span className="strength-name">{readout.name}</span>
            <span className="strength-percent">{readout.percent}</span>
          </p>
        </div>
        <input
          id={`${id}-slider`}
          type="range"
          className="strength-slider"
          min={strengthConfig?.minStrength ?? 0}
          max={strengthConfig?.maxStrength ?? 1}
          step={0.01}
          value={strength}
          aria-valuetext={`${readout.name}, ${readout.percent}`}
          onChange={(event) => props.onStrengthChange(Number(event.target.value))}
        />
        {presets.length > 0 && (
          <div className="toggle-row preset-row">
            {presets.map((preset) => {
              const active = presetMatches(preset, strength);
              return (
                <button
                  key={preset.label}
                  type="button"
                  className={active ? 'toggle toggle-active' : 'toggle'}
                  aria-pressed={active}
                  onClick={() => props.onStrengthChange(preset.strength)}
                >
                  {preset.label}
                </button>
              );
            })}
          </div>
        )}
      </div>

      <div className="group" role="group" aria-labelledby={`${id}-target`}>
        <p id={`${id}-target`} className="group-label">
          Export target
        </p>
        <div className="toggle-row">
          {FLAVORS.map(({ flavor, label }) => (
            <button
              key={flavor}
              type="button"
              className={settings.outputFlavor === flavor ? 'toggle toggle-active' : 'toggle'}
              aria-pressed={settings.outputFlavor === flavor}
              onClick={() => props.onFlavorChange(flavor)}
            >
              {label}
            </button>
          ))}
        </div>
        {settings.outputFlavor === 'ultraHdr' ? (
          <p className="note">
            Full-resolution HDR JPEG with the original SOOC JPEG preserved as the base image. Best for archive, Google
            Photos, and future reuse. Very large source files may be auto-fit to the encoder's 8192px limit, in which
            case Glintrove will call that out in the report.
          </p>
        ) : (
          <p className="note">
            Smaller HDR JPEG for websites and portfolio delivery. Glintrove resizes before HDR packaging, so it stays
            visually close to the camera JPEG without keeping the untouched SOOC bytes. Web HDR starts on the
            restrained Balanced profile by default, and final filenames end in <code>_web</code>.
          </p>
        )}
      </div>

      <div className="group" role="group" aria-labelledby={`${id}-strategy`}>
        <p id={`${id}-strategy`} className="group-label">
          Output strategy
        </p>
        <div className="toggle-row">
          {MODES.map(({ mode, label }) => (
            <button
              key={mode}
              type="button"
              className={settings.outputMode === mode ? 'toggle toggle-active' : 'toggle'}
              aria-pressed={settings.outputMode === mode}
              onClick={() => props.onModeChange(mode)}
            >
              {label}
            </button>
          ))}
        </div>
        {settings.outputMode === 'separateFolder' && (
          <>
            <div className="field">
              <label htmlFor={`${id}-output`}>Output folder</label>
              <input
                id={`${id}-output`}
                type="text"
                value={settings.outputFolder}
                placeholder="/path/to/output"
                spellCheck={false}
                autoComplete="off"
                onChange={(event) => props.onOutputFolderChange(event.target.value)}
              />
            </div>
            <div className="button-row">
              <button type="button" className="button" onClick={props.onChooseOutputFolder}>
                Choose Output Folder
              </button>
            </div>
          </>
        )}
        <label className="check">
          <input
            type="checkbox"
            checked={settings.skipExisting}
            onChange={(event) => props.onSkipExistingChange(event.target.checked)}
          />
          <span>Skip existing outputs during batch runs</span>
        </label>
        <p className="note">Existing files are only skipped when they already match the selected HDR flavor.</p>
        <p className="note">
          Glintrove names exports automatically: <code>_ultraHDR</code> for the master export and <code>_web</code>{' '}
          for the web export.
        </p>
      </div>

      {props.children}
    </section>
  );
});
