/**
 * What the banner and form errors show for a failure: the native side's text
 * unchanged (it arrives as a plain string), the page's own errors as
 * "Error: " and the message.
 */
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return `Error: ${failure.message}`;
  return String(failure);
}
