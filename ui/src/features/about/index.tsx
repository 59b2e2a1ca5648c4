export { AboutDialog, type AboutDialogProps, type AboutTab } from './AboutDialog';
export { UpdateDialog, type UpdateDialogProps } from './UpdateDialog';
export { INITIAL_UPDATE_CHECK, runUpdateCheck, type UpdateCheckState } from './updateCheck';
