// The local API client: every call carries the start token; failures become ApiError with the seller's message.

export class ApiError extends Error {
  constructor(
    public status: number,
    public code: string,
    message: string,
    public body: unknown = null,
  ) {
    super(message);
  }
}

/** The token from the page address (`?t=`); the server has already swapped a one-time `?c=` code for it. */
export function tokenFrom(search: string): string {
  return new URLSearchParams(search).get('t') ?? '';
}

let token = typeof location !== 'undefined' ? tokenFrom(location.search) : '';
export const setToken = (t: string) => (token = t);
export const getToken = () => token;

/** Turns an answer into data or an ApiError; the error body's message is what the seller reads. */
export function parseAnswer(status: number, text: string): unknown {
  let body: any = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (status >= 200 && status < 300) return body;
  const e = body && typeof body === 'object' ? body.error : null;
  if (e && typeof e === 'object')
    return Promise.reject(new ApiError(status, String(e.code ?? 'error'), String(e.message ?? 'Ошибка'), body));
  const msg =
    status === 403
      ? 'Нет доступа: откройте интерфейс по ссылке программы'
      : status === 422
        ? 'Программа не приняла запрос'
        : `Программа ответила ошибкой ${status}`;
  return Promise.reject(new ApiError(status, status === 422 ? 'bad_request' : `http_${status}`, msg, body));
}

export async function api<T = any>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers: { 'X-ZF-Token': token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
      signal,
    });
  } catch (e: any) {
    if (e?.name === 'AbortError') throw e;
    throw new ApiError(0, 'offline', 'Нет связи с программой — она запущена?');
  }
  return (await parseAnswer(res.status, await res.text())) as T;
}

export const get = <T = any>(path: string, signal?: AbortSignal) => api<T>('GET', path, undefined, signal);
export const post = <T = any>(path: string, body: unknown = {}) => api<T>('POST', path, body);
export const del = <T = any>(path: string) => api<T>('DELETE', path);

/** Multipart upload of one file part `file`, with progress (0..1). */
export function upload<T = any>(path: string, file: File, onProgress?: (p: number) => void): Promise<T> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('X-ZF-Token', token);
    xhr.upload.onprogress = (ev) => ev.lengthComputable && onProgress?.(ev.loaded / ev.total);
    xhr.onload = () => Promise.resolve(parseAnswer(xhr.status, xhr.responseText)).then((v) => resolve(v as T), reject);
    xhr.onerror = () => reject(new ApiError(0, 'offline', 'Нет связи с программой — она запущена?'));
    const fd = new FormData();
    fd.append('file', file, file.name);
    xhr.send(fd);
  });
}

/** A route this build does not have (another build may): the framework's own 404, not an object that is missing. */
export function unavailable(e: unknown): boolean {
  return e instanceof ApiError && e.status === 404 && e.code === 'not_found' && e.message === 'нет такого адреса';
}

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}
