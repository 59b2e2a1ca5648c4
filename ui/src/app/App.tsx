// The one screen: top bar, the three panels and the dialogs over them.
import { memo, useMemo } from 'react';
import { AboutDialog, UpdateDialog } from '../features/about';
import { FolderPanel } from '../features/folder/FolderPanel';
import { ReportPanel } from '../features/report';
import { BatchActions } from '../features/runs/BatchActions';
import { ProcessingWarning } from '../features/runs/ProcessingWarning';
import { retryPairs } from '../features/runs/records';
import { batchActions, runLines } from '../features/runs/requests';
import type { SettingsState } from '../features/settings/model';
import { SettingsPanel } from '../features/settings/SettingsPanel';
import { TopBar } from './TopBar';
import { useScreen } from './useScreen';

// Progress of other pairs does not concern the report; it renders again only when its own props change.
const Report = memo(ReportPanel);

export function App() {
  const { state, actions } = useScreen();
  const pairs = useMemo(() => state.scanResult?.pairs ?? [], [state.scanResult]);
  const activeRuntime = state.activePair ? state.runtime.get(state.activePair.dng) : undefined;
  const retryCount = useMemo(() => retryPairs(pairs, state.runtime).length, [pairs, state.runtime]);
  const selectedCount = state.selection.length;
  const selectedStem = useMemo(
    () => (state.selection.length === 1 ? (pairs.find((pair) => pair.dng === state.selection[0])?.stem ?? null) : null),
    [pairs, state.selection],
  );

  const settings = useMemo<SettingsState>(
    () => ({
      sourceFolder: state.sourceFolder,
      outputMode: state.outputMode,
      outputFlavor: state.outputFlavor,
      outputFolder: state.outputFolder,
      outputFolderChosen: state.outputFolderChosen,
      skipExisting: state.skipExisting,
      strengths: state.strengths,
      suppressPerformanceWarning: state.suppressPerformanceWarning,
    }),
    [
      state.sourceFolder,
      state.outputMode,
      state.outputFlavor,
      state.outputFolder,
      state.outputFolderChosen,
      state.skipExisting,
      state.strengths,
      state.suppressPerformanceWarning,
    ],
  );

  const buttons = useMemo(
    () =>
      batchActions({
        selected: selectedCount,
        matched: pairs.length,
        retry: retryCount,
        running: state.running,
        selectedStem,
      }),
    [selectedCount, pairs.length, retryCount, state.running, selectedStem],
  );
  const lines = useMemo(
    () =>
      runLines({
        running: state.running,
        liveEvent: state.liveEvent,
        batchResult: state.batchResult,
        matched: pairs.length,
        retry: retryCount,
        selected: selectedCount,
      }),
    [state.running, state.liveEvent, state.batchResult, pairs.length, retryCount, selectedCount],
  );
  // The report panel shows the active pair's own failure; it is not repeated here.
  const error = state.screenError !== null && state.screenError !== activeRuntime?.error ? state.screenError : null;

  return (
    <div className="app">
      <TopBar onAbout={actions.openAbout} />
      <main className="workspace">
        <FolderPanel
          sourceFolder={state.sourceFolder}
          running={state.running}
          scanResult={state.scanResult}
          runtime={state.runtime}
          selection={state.selection}
          activePair={state.activePair}
          onSourceFolderChange={actions.typeSourceFolder}
          onChoose={actions.chooseSourceFolder}
          onScan={actions.scan}
          onActivate={actions.activatePair}
          onToggle={actions.toggleSelection}
          onSelectAll={actions.selectAll}
          onClear={actions.clearSelection}
        />
        <SettingsPanel
          settings={settings}
          strengthConfig={state.strengthConfig}
          onStrengthChange={actions.setStrength}
          onFlavorChange={actions.setOutputFlavor}
          onModeChange={actions.setOutputMode}
          onOutputFolderChange={actions.typeOutputFolder}
          onChooseOutputFolder={actions.chooseOutputFolder}
          onSkipExistingChange={actions.setSkipExisting}
        >
          <BatchActions
            actions={buttons}
            running={state.running}
            canceling={state.canceling}
            lines={lines}
            error={error}
            onRequest={actions.requestRun}
            onCancel={actions.cancel}
          />
        </SettingsPanel>
        <div className="panel report-column">
          <Report
            pair={state.activePair}
            runtime={activeRuntime}
            outputMode={state.outputMode}
            outputFlavor={state.outputFlavor}
          />
        </div>
      </main>

      {state.pendingRequest && (
        <ProcessingWarning
          request={state.pendingRequest}
          suppress={state.suppressPerformanceWarning}
          onSuppressChange={actions.setSuppressWarning}
          onCancel={actions.dismissRequest}
          onStart={actions.startPendingRequest}
        />
      )}
      {state.aboutOpen && (
        <AboutDialog
          tab={state.aboutTab}
          onTabChange={actions.setAboutTab}
          onClose={actions.closeAbout}
          updateCheck={state.updateCheck}
          onCheckForUpdates={actions.checkForUpdates}
        />
      )}
      {state.updateCheck.dialogResult && (
        <UpdateDialog result={state.updateCheck.dialogResult} onClose={actions.closeUpdateDialog} />
      )}
    </div>
  );
}
