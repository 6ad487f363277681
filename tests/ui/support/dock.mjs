// Helpers shared by the launch-dock tests.
import { openPage, healthyAnswers, settle } from "./page.mjs";

// Moves the page's clock and lets the promise chains it wakes finish.
export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

// Opens the dock with a healthy launcher (answers overridden by `answers`) and
// runs the start sequence to its end, with `startMs` of page time for retries.
// The landscape is not animated here: these tests look at the dock only.
export async function startedDock(browser, answers = {}, options = {}) {
  const opened = await openPage(browser, { frames: false, ...options, answers: healthyAnswers(answers) });
  await advance(opened.page, options.startMs ?? 10000);
  return opened;
}

export const SIGNED_OUT = { account_status: { ok: { authenticated: false, profile_name: null } } };
