// Matches "probed" / "preview" events to the request the UI is waiting for. The command's reply
// (carrying the id) and the event travel separately, so an event may come first: while a reply
// is outstanding every event is held back, and the one whose id the reply names is applied then.
export class RequestTracker {
  #ticket = 0;
  #waiting = false;
  #lastId = 0;
  #early = new Map();

  get lastId() {
    return this.#lastId;
  }

  isCurrent(ticket) {
    return ticket === this.#ticket;
  }

  // A new request replaces whatever came before; the ticket ties its reply to it.
  begin() {
    this.#ticket += 1;
    this.#waiting = true;
    this.#early.clear();
    return this.#ticket;
  }

  // The reply of request `ticket` named `id`. Returns an event that already arrived for it, or
  // null. A reply of a replaced or forgotten request changes nothing.
  resolve(ticket, id) {
    if (ticket !== this.#ticket) return null;
    const early = this.#early.get(id) ?? null;
    this.#waiting = false;
    this.#early.clear();
    this.#lastId = id;
    return early;
  }

  // The command was refused: nothing is pending any more.
  fail(ticket) {
    if (ticket !== this.#ticket) return;
    this.#waiting = false;
    this.#early.clear();
  }

  // Drops the current request: neither its reply nor its event will be applied.
  forget() {
    this.#ticket += 1;
    this.#waiting = false;
    this.#early.clear();
    this.#lastId = 0;
  }

  // Returns the event when it belongs to the current request and can be applied now.
  accept(event) {
    if (this.#waiting) {
      this.#early.set(event?.id, event);
      return null;
    }
    return this.#lastId !== 0 && event?.id === this.#lastId ? event : null;
  }
}
