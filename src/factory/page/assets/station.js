// The station's page: draws what the station sends on its event stream,
// every value as text (textContent), and sends the presses of the Program
// and Reprint buttons with the token the station wrote into the page.
"use strict";

(function () {
    const token = document.querySelector('meta[name="idplate-token"]').content;
    const verdicts = {
        waiting: "WAITING FOR A BOARD",
        programming: "PROGRAMMING\u2026",
        pass: "PASS",
        fail: "FAIL",
        refused: "REFUSED",
    };
    const outcomes = {pass: "PASS", fail: "FAIL", refused: "REFUSED"};

    function byId(id) {
        return document.getElementById(id);
    }

    function setText(id, value) {
        byId(id).textContent = value === undefined || value === null ? "" : String(value);
    }

    function element(tag, text, className) {
        const made = document.createElement(tag);
        if (text !== undefined)
            made.textContent = String(text);
        if (className)
            made.className = className;
        return made;
    }

    function row(cells, className) {
        const tr = element("tr", undefined, className);
        for (const cell of cells)
            tr.appendChild(cell instanceof Node ? cell : element("td", cell));
        return tr;
    }

    // A field of the board in hand, shown only when the board has it.
    function setField(id, value) {
        setText(id, value);
        byId(id).parentElement.hidden = !value;
    }

    function drawBoard(board, state) {
        byId("hand").className = "phase-" + board.phase;
        setText("verdict", verdicts[board.phase] || board.phase);
        for (const field of ["serial", "variant", "product", "date", "target"])
            setField(field, board[field]);
        byId("macs").replaceChildren(...board.macs.map((mac) => element("span", mac)));
        byId("macs").parentElement.hidden = board.macs.length === 0;
        setField("work-order", board.workOrder);
        // The fixture's fields, each its own element of text: name and value
        // come from the station's input line.
        const fields = Object.entries(board.fields || {});
        byId("fields").replaceChildren(
            ...fields.map(([name, value]) => element("span", name + ": " + value)));
        byId("fields").parentElement.hidden = fields.length === 0;
        setText("reason", board.message);
        setText("advice", board.phase === "waiting" && state.button
            ? "Put a board in the fixture and press Program." : board.advice);
        setText("label-error", board.labelError ? "No label: " + board.labelError : "");
        setText("print", board.print ? "Label " + board.print : "");
        byId("reprint-row").hidden = !(state.reprint && board.phase === "pass");
        byId("reprint").disabled = board.reprint === "printing";
        setText("reprint-result", board.reprint === "printing" ? "Printing the label again\u2026"
            : board.reprint ? "Reprint: " + board.reprint : "");
        const label = byId("label");
        if (board.label) {
            if (label.getAttribute("src") !== board.label)
                label.setAttribute("src", board.label);
            byId("label-box").hidden = false;
        } else {
            byId("label-box").hidden = true;
        }
    }

    function drawStation(state) {
        for (const outcome of ["programmed", "failed", "refused"]) {
            setText(outcome, state.counts[outcome]);
            setText(outcome + "-hour", state.counts[outcome + "LastHour"]);
        }
        byId("recent").tBodies[0].replaceChildren(...state.recent.map((board) => row([
            board.time,
            element("td", outcomes[board.phase] || board.phase, "outcome"),
            board.serial,
            board.target,
            board.message,
        ], board.phase)));
    }

    function drawLedger(state) {
        const ledger = state.ledgerState;
        setText("ledger-name", state.ledger + (ledger.readAt ? ", read at " + ledger.readAt : ""));
        byId("ledger-error").hidden = !ledger.error;
        setText("ledger-error", ledger.error ? "The ledger cannot be read: " + ledger.error : "");
        setText("serials", ledger.serial
            ? "Serial numbers " + ledger.serial.pattern + ": " + ledger.serial.free + " free"
                + (ledger.serial.next ? ", next " + ledger.serial.next : "")
            : "");
        // What waits for the MES, and once an event has waited too long,
        // what the last try met: texts the station wrote.
        const mes = ledger.mes;
        setText("mes", mes ? mes.waiting : "");
        byId("mes").hidden = !mes;
        setText("mes-error", mes ? mes.lastError : "");
        byId("mes-error").hidden = !(mes && mes.lastError);
        byId("pools").tBodies[0].replaceChildren(...(ledger.pools || []).map(
            (pool) => row([pool.range, pool.size, pool.free])));
        byId("warnings").replaceChildren(...state.warnings.map(
            (warning) => element("p", warning, "banner warn")));
    }

    function draw(state) {
        document.title = state.station + ": idplate station";
        setText("station-name", state.station);
        drawBoard(state.board, state);
        byId("button-row").hidden = !state.button;
        setText("button-target", state.button);
        byId("program").disabled = state.busy;
        drawStation(state);
        drawLedger(state);
    }

    byId("program").addEventListener("click", async () => {
        byId("program").disabled = true;
        setText("program-error", "");
        try {
            const response = await fetch("/program", {
                method: "POST",
                headers: {"X-Idplate-Token": token},
                cache: "no-store",
            });
            if (!response.ok)
                setText("program-error", await response.text());
        } catch (error) {
            setText("program-error", "The station does not answer: " + error.message);
            byId("program").disabled = false;
        }
    });

    byId("reprint").addEventListener("click", async () => {
        byId("reprint").disabled = true;
        try {
            const response = await fetch("/reprint", {
                method: "POST",
                headers: {"X-Idplate-Token": token},
                cache: "no-store",
            });
            if (!response.ok) {
                setText("reprint-result", await response.text());
                byId("reprint").disabled = false;
            }
        } catch (error) {
            setText("reprint-result", "The station does not answer: " + error.message);
            byId("reprint").disabled = false;
        }
    });

    const events = new EventSource("/events");
    events.addEventListener("state", (event) => {
        byId("offline").hidden = true;
        draw(JSON.parse(event.data));
    });
    events.addEventListener("open", () => {
        byId("offline").hidden = true;
    });
    events.addEventListener("error", () => {
        byId("offline").hidden = false;
    });
})();
