// What the person at the viewer reads when access fails or the session ends: whole sentences
// from these tables. The remote side's codes and the bridge's reasons are for the console.

const DENIED = {
  'timed out': 'The remote user did not answer in time.',
  'the remote user declined': 'The remote user declined the connection.',
  'session expired, authenticate again': 'The session expired. Sign in again.',
};

const UNAVAILABLE = {
  'access requests are disabled; use a password': "The remote computer doesn't take requests. Enter its password instead.",
  'password access is disabled': "The remote computer doesn't accept a password. Ask the remote user to let you in.",
  'this device does not accept connections': "The remote computer doesn't accept connections.",
};

function tries(n) {
  return n === 1 ? '1 try left.' : n + ' tries left.';
}

// The text for the host's "fail" answer on the auth channel.
export function authFailText(m) {
  const code = typeof m.code === 'string' ? m.code : '';
  const reason = typeof m.reason === 'string' ? m.reason : '';
  if (code || reason) console.info('access refused:', code, reason);
  switch (code) {
    case 'wrong_password': {
      const left = Number.isInteger(m.left) && m.left > 0 ? m.left : 0;
      return 'That password is not right.' + (left ? ' ' + tries(left) : '');
    }
    case 'locked': {
      const s = Number.isInteger(m.retry) && m.retry > 0 ? m.retry : 0;
      return 'Too many wrong passwords. Try again ' + (s ? 'in ' + waitText(s) + '.' : 'later.');
    }
    case 'too_many_attempts':
      return 'Too many wrong passwords. Connect again to try once more.';
    case 'denied':
      return DENIED[reason] || 'The remote computer refused access.';
    case 'unavailable':
      return UNAVAILABLE[reason] || "The remote computer doesn't allow this way in.";
    default:
      return 'The remote computer refused access.';
  }
}

function waitText(s) {
  if (s < 90) return s + (s === 1 ? ' second' : ' seconds');
  const m = Math.ceil(s / 60);
  return m + ' minutes';
}

// The reason the bridge gives for the session's end ("peer_left: peer closed the session",
// "session ended", an error's text), as a sentence.
export function endedText(reason) {
  const r = typeof reason === 'string' ? reason : '';
  if (r) console.info('session ended:', r);
  const lower = r.toLowerCase();
  if (/peer_left|peer closed|peer disconnected/.test(lower)) return 'The remote computer ended the session.';
  if (/display|monitor/.test(lower)) return 'The monitor being shown is gone, so the session ended.';
  if (/timeout|timed out|no signal/.test(lower)) return 'The remote computer stopped answering.';
  if (/replaced/.test(lower)) return 'This device signed in from another place, which ended the session.';
  if (/viewer closed|session ended|^$/.test(lower)) return 'The session ended.';
  // Our own sentences pass as they are; anything else is an internal text.
  if (/^[A-Z][^_:]*[.!?]$/.test(r)) return r;
  return 'The session ended.';
}

// The last word of a session whose path stayed lost for the whole limit (milliseconds).
export function lostText(limitMs) {
  const s = Math.max(1, Math.round(limitMs / 1000));
  return 'The connection to the remote computer was lost and did not come back within ' + waitText(s) + '.';
}
