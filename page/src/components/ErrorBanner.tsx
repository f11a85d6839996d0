export function ErrorBanner({ error }: { error: string | null }) {
  if (error === null) return null;
  return (
    <div className="error-banner" role="alert">
      {error}
    </div>
  );
}
