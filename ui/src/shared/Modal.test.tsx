import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { Modal } from './Modal';

function Pair({ warningFirst }: { warningFirst: boolean }) {
  const [open, setOpen] = useState({ warning: true, about: true });
  const warning = open.warning && (
    <Modal key="warning" labelledBy="w" escapePriority={1} onClose={() => setOpen((o) => ({ ...o, warning: false }))}>
      <h2 id="w">Warning</h2>
      <button>Not Now</button>
    </Modal>
  );
  const about = open.about && (
    <Modal key="about" labelledBy="a" onClose={() => setOpen((o) => ({ ...o, about: false }))}>
      <h2 id="a">About</h2>
      <button>Close</button>
    </Modal>
  );
  return <>{warningFirst ? [warning, about] : [about, warning]}</>;
}

describe('modal stack', () => {
  it.each([true, false])('Escape closes the priority modal first, then the other (warning opened first: %s)', (first) => {
    render(<Pair warningFirst={first} />);
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.getByRole('dialog', { name: 'About' })).toBeInTheDocument();
    expect(screen.queryByRole('dialog', { name: 'Warning' })).toBeNull();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('gives focus back to what had it when it closes', () => {
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>Open</button>
          {open && (
            <Modal labelledBy="t" onClose={() => setOpen(false)}>
              <h2 id="t">Title</h2>
              <button>Inside</button>
            </Modal>
          )}
        </>
      );
    }
    render(<Opener />);
    const opener = screen.getByRole('button', { name: 'Open' });
    opener.focus();
    fireEvent.click(opener);
    expect(screen.getByRole('button', { name: 'Inside' })).toHaveFocus();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(opener).toHaveFocus();
  });
});
