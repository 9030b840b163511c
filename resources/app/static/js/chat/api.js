// The /chat/api routes: JSON in and out, refusals as errors carrying the
// server's Italian text, uploads with their progress.

export class ApiError extends Error {
  constructor(status, detail) {
    super(detail);
    this.status = status;
  }
}

function detailText(status, body) {
  if (body && typeof body.detail === 'string') return body.detail;
  if (status === 422) return 'Dati non validi.';
  if (status === 401 || status === 403) return 'Operazione non permessa.';
  return `Errore del server (${status}).`;
}

export async function api(method, path, { query, json } = {}) {
  let url = path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.append(k, v);
    const s = q.toString();
    if (s) url += `?${s}`;
  }
  const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch {
    throw new ApiError(0, 'Server non raggiungibile: controlla la connessione.');
  }
  if (res.redirected && new URL(res.url).pathname === '/login') {
    window.location.href = '/login';
    throw new ApiError(401, 'Sessione scaduta: accedi di nuovo.');
  }
  let body = null;
  try { body = await res.json(); } catch { body = null; }
  if (!res.ok) throw new ApiError(res.status, detailText(res.status, body));
  return body;
}

export function postForm(path, fields) {
  return fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
    body: new URLSearchParams(fields),
  }).then(async (res) => {
    let body = null;
    try { body = await res.json(); } catch { body = null; }
    if (!res.ok) throw new ApiError(res.status, detailText(res.status, body));
    return body;
  });
}

// One file to a message; onProgress gets the fraction sent (0..1).
export function uploadFile(file, fields, onProgress) {
  return new Promise((resolve, reject) => {
    const data = new FormData();
    for (const [k, v] of Object.entries(fields)) data.append(k, String(v));
    data.append('file', file, file.name);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/chat/api/attachments/upload');
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded / e.total); };
    xhr.onload = () => {
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch { body = null; }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body);
      else reject(new ApiError(xhr.status, detailText(xhr.status, body)));
    };
    xhr.onerror = () => reject(new ApiError(0, 'Caricamento interrotto: controlla la connessione.'));
    xhr.send(data);
  });
}

export const MAX_FILE_SIZE = 52428800;
export const ALLOWED_TYPES = new Set([
  'text/csv', 'text/html', 'text/plain', 'image/bmp', 'image/gif', 'image/jpg', 'image/jpeg', 'image/png',
  'image/webp', 'application/pdf', 'application/xml', 'application/json', 'application/zip',
  'application/x-zip-compressed', 'application/x-7z-compressed', 'application/x-rar-compressed',
  'application/msword', 'application/vnd.ms-excel', 'application/vnd.ms-powerpoint',
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  'application/vnd.openxmlformats-officedocument.presentationml.presentation',
]);

// The office's everyday files, by extension and the media types browsers
// send for them; a browser that knows none sends application/octet-stream.
// The server checks their content.
export const OFFICE_TYPES = new Map([
  ['.p7m', ['application/pkcs7-mime', 'application/x-pkcs7-mime']],
  ['.p7s', ['application/pkcs7-signature', 'application/x-pkcs7-signature']],
  ['.eml', ['message/rfc822']],
  ['.msg', ['application/vnd.ms-outlook']],
  ['.md', ['text/markdown', 'text/x-markdown']],
]);

function officeType(file, type) {
  for (const types of OFFICE_TYPES.values()) if (types.includes(type)) return true;
  const dot = file.name.lastIndexOf('.');
  return type === 'application/octet-stream' && dot >= 0 && OFFICE_TYPES.has(file.name.slice(dot).toLowerCase());
}

// The server's own refusal texts, said before anything is sent.
export function fileProblem(file) {
  if (file.size > MAX_FILE_SIZE) return 'File troppo grande (max 50MB)';
  const type = file.type || 'application/octet-stream';
  if (!ALLOWED_TYPES.has(type) && !officeType(file, type)) return `Tipo file non permesso: ${type}`;
  return null;
}
