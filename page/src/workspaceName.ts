import { texts } from "./texts";

/** The name a picked folder gets: its last segment, whichever separator the platform uses. */
export function workspaceNameFromPath(path: string): string {
  const segments = path.split(/[/\\]/).filter((segment) => segment !== "");
  return segments.length > 0 ? segments[segments.length - 1] : texts.defaultLocalName;
}
