# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints, as JSON, the accessibility tree that the AT-SPI registry of this session bus holds for
one application: every node's role, name and description. Run as its own process, so that the
journey's bus is the one it reads. Exits 3 while the application is not yet on the bus.
With --wait-name TEXT it waits instead for an accessible name to change to TEXT."""
import json
import sys

import pyatspi

MOST_NODES = 5000


def labels(node):
    """The names of the labels a node is labelled by (how a list box is named on Linux)."""
    out = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                target = relation.getTarget(i)
                if target is not None:
                    out.append(target.name or "")
    return out


def walk(node, out):
    stack = [node]
    while stack and len(out) < MOST_NODES:
        n = stack.pop()
        if n is None:
            continue
        try:
            out.append({"role": n.getRoleName(), "name": n.name or "",
                        "description": n.description or "",
                        "states": [pyatspi.stateToString(s) for s in n.getState().getStates()],
                        "labelledBy": labels(n)})
            stack.extend(n.getChildAtIndex(i) for i in reversed(range(n.childCount)))
        except Exception:  # a node that went while it was read
            continue


def wait_for_name(wanted_text):
    """Listens for a change of an accessible name to wanted_text and prints it; "ready" once
    listening. Exits 0 when seen; the journey ends the listener when it gives up."""
    from gi.repository import GLib

    loop = GLib.MainLoop()

    def changed(event):
        name = event.source.name if event.source is not None else ""
        if name == wanted_text:
            print("seen", json.dumps(name), flush=True)
            loop.quit()

    pyatspi.Registry.registerEventListener(changed, "object:property-change:accessible-name")
    GLib.idle_add(lambda: print("ready", flush=True) and False)
    # pyatspi's own loop would also do; this one ends as soon as the name is seen.
    loop.run()
    return 0


def main():
    if sys.argv[1] == "--wait-name":
        return wait_for_name(sys.argv[2])
    wanted = sys.argv[1].lower()
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and (app.name or "").lower() == wanted:
            nodes = []
            walk(app, nodes)
            json.dump(nodes, sys.stdout)
            return 0
    return 3


if __name__ == "__main__":
    sys.exit(main())
