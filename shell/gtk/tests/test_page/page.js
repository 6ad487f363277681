// Test page of the window tests: records what the bridge delivers, so the
// tests can read it back.
"use strict";

window.bridgeAtStart = typeof window.quilmora === "object" && window.quilmora !== null;
window.receivedEvents = [];

const waiting = [];

// A promise of the next "test-event" to arrive.
window.nextEvent = () => new Promise((resolve) => waiting.push(resolve));

window.listening = window.quilmora.listen("test-event", (event) => {
  window.receivedEvents.push(event);
  const resolve = waiting.shift();
  if (resolve !== undefined) {
    resolve(event);
  }
});
