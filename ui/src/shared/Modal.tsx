// A modal card over a backdrop. Open modals form a stack: Escape closes one modal at a time (the one with
// the highest `escapePriority`, the most recently opened among equals), Tab keeps focus inside the modal,
// and closing gives focus back to what had it before the modal opened.
import { useEffect, useRef, type ReactNode } from 'react';

interface ModalEntry {
  close: () => void;
  priority: number;
}

const stack: ModalEntry[] = [];

function onDocumentKeyDown(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || stack.length === 0) return;
  event.preventDefault();
  event.stopPropagation();
  let chosen = stack[stack.length - 1];
  for (const entry of stack) if (entry.priority > chosen.priority) chosen = entry;
  chosen.close();
}

const FOCUSABLE =
  'a[href], summary, button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface ModalProps {
  labelledBy: string;
  onClose: () => void;
  // A modal that Escape must close before the others, whatever the order they opened in.
  escapePriority?: number;
  className?: string;
  children: ReactNode;
}

export function Modal({ labelledBy, onClose, escapePriority = 0, className, children }: ModalProps) {
  const cardRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const entry: ModalEntry = { close: () => closeRef.current(), priority: escapePriority };
    if (stack.length === 0) document.addEventListener('keydown', onDocumentKeyDown, true);
    stack.push(entry);
    const previouslyFocused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const card = cardRef.current;
    const first = card?.querySelector<HTMLElement>('[data-autofocus]') ?? card?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? card)?.focus();
    return () => {
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      if (stack.length === 0) document.removeEventListener('keydown', onDocumentKeyDown, true);
      if (previouslyFocused && previouslyFocused.isConnected) previouslyFocused.focus();
    };
    // The priority is fixed for the modal's life.
  }, []);

  function trapTab(event: React.KeyboardEvent<HTMLDivElement>) {
    if (event.key !== 'Tab' || !cardRef.current) return;
    const focusable = [...cardRef.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
      (element) => element.offsetParent !== null || element === document.activeElement,
    );
    if (focusable.length === 0) {
      event.preventDefault();
      return;
    }
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  return (
    <div className="modal-backdrop">
      <div
        ref={cardRef}
        className={className ? `modal-card ${className}` : 'modal-card'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        onKeyDown={trapTab}
      >
        {children}
      </div>
    </div>
  );
}
