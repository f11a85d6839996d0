/** Makes the preview frame load afresh: the address plus "v=<milliseconds now>". */
export function cacheBust(url: string): string {
  return `${url}${url.includes("?") ? "&" : "?"}v=${Date.now()}`;
}

/** A workspace path as URL path segments: no empty segment, each one encoded. */
export function encodePreviewPath(path: string): string {
  return path
    .split("/")
    .filter((segment) => segment !== "")
    .map(encodeURIComponent)
    .join("/");
}
